// Builds tar archives member by member, hostile ones included, with
// libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <sys/stat.h>
#include <vector>

// One entry to write into a test archive. Nothing here checks the name or the link target, so the
// same struct builds both the good layouts and the ones the installer must refuse.
struct ArchiveMember {
    enum Kind { File, Folder, Link, HardLink, Fifo };
    Kind kind;
    std::string name;
    // A file's data, or a link's target.
    std::string data;
    // Passed to archive_entry_set_perm. The helpers fill 0644 for files, 0755 for folders and 0777
    // for links, while a brace-initialised member such as a Fifo gives its own.
    unsigned mode = 0;
};

inline ArchiveMember fileMember(std::string name, std::string data, unsigned mode = 0644)
{
    return {ArchiveMember::File, std::move(name), std::move(data), mode};
}
inline ArchiveMember folderMember(std::string name)
{
    return {ArchiveMember::Folder, std::move(name), {}, 0755};
}
inline ArchiveMember linkMember(std::string name, std::string target)
{
    return {ArchiveMember::Link, std::move(name), std::move(target), 0777};
}
inline ArchiveMember hardLinkMember(std::string name, std::string target)
{
    return {ArchiveMember::HardLink, std::move(name), std::move(target), 0644};
}

// The manifest of a package that holds the named bundles.
inline ArchiveMember manifestMember(const std::vector<std::string>& bundles, std::string identifier = "test.package")
{
    // The version is fixed at 1.0. Each bundle name becomes one string element of the bundles
    // array, so an empty list gives an empty array.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>identifier</key><string>" + identifier + "</string>"
                      "<key>version</key><string>1.0</string><key>bundles</key><array>";
    for (const std::string& b : bundles)
        xml += "<string>" + b + "</string>";
    xml += "</array></dict></plist>\n";
    return fileMember("PackageInfo", xml);
}

// Writes the members, in order, as a pax tar archive; false on failure.
inline bool writeArchive(const std::string& path, const std::vector<ArchiveMember>& members)
{
    archive* a = archive_write_new();
    // The restricted pax format writes plain ustar headers and adds extended headers only for
    // fields that do not fit, such as long paths.
    archive_write_set_format_pax_restricted(a);
    bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const ArchiveMember& m : members) {
        // Once a header or data write has failed, the remaining members are skipped, but the
        // archive is still closed and freed below.
        if (!ok)
            break;
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.mode);
        switch (m.kind) {
        case ArchiveMember::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
            break;
        case ArchiveMember::Folder:
            archive_entry_set_filetype(e, AE_IFDIR);
            break;
        case ArchiveMember::Link:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.data.c_str());
            break;
        case ArchiveMember::HardLink:
            // A hard link is a regular-file entry of size 0 whose hardlink field names an earlier
            // member's path. Whether that member exists is left to whoever reads the archive.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.data.c_str());
            archive_entry_set_size(e, 0);
            break;
        case ArchiveMember::Fifo:
            archive_entry_set_filetype(e, AE_IFIFO);
            break;
        }
        ok = archive_write_header(a, e) == ARCHIVE_OK;
        // Only regular files carry data. An empty file writes just its header, and a short write
        // counts as failure.
        if (ok && m.kind == ArchiveMember::File && !m.data.empty())
            ok = archive_write_data(a, m.data.data(), m.data.size()) == static_cast<la_ssize_t>(m.data.size());
        archive_entry_free(e);
    }
    // Close runs even after an earlier failure, and its result is combined with ok, so a failed
    // close also makes the call return false.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}
