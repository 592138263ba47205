// A page's document while it is being written, and what a module that died
// left of its pages.
//
// The document is written under a temporary name in its own folder,
// ".kt6581-partial-XXXXXX", created exclusively with mode 0600 (never
// through a symbolic link), and gets its final name only once it is whole:
// the first of "NAME.EXT", "NAME 1.EXT", "NAME 2.EXT"... that does not exist
// at that moment, taken without ever replacing a file that appeared
// meanwhile; its mode is then that of a new file under the user's umask. A
// page that fails or is cancelled removes it. So a client never sees a part
// of a document under its name, not even while the page is scanned.
//
// While a page runs, the module holds a lock (flock) on its partial document
// and on its raw cache, and a note in the user's temporary folder,
// "kt6581-partial-XXXXXX" (a symbolic link to the partial document), tells
// where the partial document is. When a module starts it removes the raw
// caches ("icaRawImageXXXXXX.ica") and the partial documents of the notes
// in the user's temporary folder whose lock is free: those of a module of
// the same user that died. Only regular files of the user's own, by these
// names, are removed; the temporary folder is the user's own (0700).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

class PartialDocument {
public:
    // A new partial document in folder, for the document NAME.EXT (dotted
    // extension: "" or ".EXT"), noted in the temporary folder. Nothing (with
    // a line in the log saying why) when the folder cannot hold it.
    static std::optional<PartialDocument> create(const std::string& folder, const std::string& name,
                                                 const std::string& dotExtension,
                                                 const std::string& temporaryFolder);
    // Removes the partial document unless it was published.
    ~PartialDocument();
    PartialDocument(PartialDocument&& other) noexcept;
    PartialDocument& operator=(PartialDocument&& other) noexcept;
    PartialDocument(const PartialDocument&) = delete;
    PartialDocument& operator=(const PartialDocument&) = delete;

    // The open file (read and write), the document's until it is published.
    int fd() const { return fd_; }
    // Gives the whole document its final name: its data is on the disk
    // first, its mode follows the umask. The final path, or nothing (the
    // partial document stays, to be removed).
    std::optional<std::string> publish();

private:
    PartialDocument() = default;
    void release();

    int folderFd_ = -1;
    int fd_ = -1;
    std::string folder_;       // as the client gave it (the final path's folder)
    std::string name_;         // NAME
    std::string dotExtension_; // ".EXT" or ""
    std::string partialName_;  // ".kt6581-partial-XXXXXX"
    std::string notePath_;     // the note in the temporary folder
    bool published_ = false;
};

// Creates a raw cache in the temporary folder ("icaRawImageXXXXXX.ica",
// exclusively, 0600) and locks it for as long as its descriptor is open. The
// descriptor (read and write) and the path, or nothing.
std::optional<std::pair<int, std::string>> createRawImageCache(const std::string& temporaryFolder);

// Removes what modules of this user that died left in the temporary
// folder: unlocked raw caches, and the partial documents of unlocked notes
// with their notes.
void removeFilesOfDeadModules(const std::string& temporaryFolder);

// The process's umask, read without changing it.
mode_t currentUmask();
