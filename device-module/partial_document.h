// A document while it is being written, and what a process that died left
// of the documents it was writing. One implementation for every writer of
// documents: the module (its pages in the mode without data) and
// kt6581-scan (the documents it writes from the bands' pixels); it is a
// library of its own (kt_partial_document) that both link.
//
// The document is written under a temporary name in its own folder,
// ".kt6581-partial-XXXXXX", created exclusively with mode 0600 (never
// through a symbolic link), and gets its final name only once it is whole:
// the first of "NAME.EXT", "NAME 1.EXT", "NAME 2.EXT"... that does not exist
// at that moment, taken without ever replacing a file that appeared
// meanwhile; its mode is then that of a new file under the user's umask. A
// write that fails or is cancelled removes it. So no one sees a part of a
// document under its name, not even while the page is scanned.
//
// While a document is written, its writer holds a lock (flock) on the
// partial document (and the module on its raw cache), and a note in the
// user's temporary folder, "kt6581-partial-XXXXXX" (a symbolic link to the
// partial document), tells where the partial document is. When a module
// starts it removes the raw caches ("icaRawImageXXXXXX.ica") and the partial
// documents of the notes in the user's temporary folder whose lock is free:
// those of a module or a client of the same user that died. Only regular
// files of the user's own, by these names, are removed; the temporary
// folder is the user's own (0700).
//
// Failures are answered with a reason for the caller to report (the module
// logs it, the client prints it), naming the folder and what the system
// said.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

// What removes a partial document from a signal handler, when its process
// must end at once while it writes: plain values, used only with calls that
// are safe in a signal handler (fstatat, fstat, unlinkat, unlink).
struct PartialDocumentRemover {
    int folderFd = -1;
    int fd = -1;
    char partialName[32] = {};
    char notePath[4096] = {};

    // Removes the partial document, when its name is still the file being
    // written, and its note.
    void remove() const noexcept;
};

class PartialDocument {
public:
    // A new partial document in folder, for the document NAME.EXT (dotted
    // extension: "" or ".EXT"), noted in the temporary folder. Nothing, with
    // why, when the folder cannot hold it.
    static std::optional<PartialDocument> create(const std::string& folder, const std::string& name,
                                                 const std::string& dotExtension,
                                                 const std::string& temporaryFolder, std::string& why);
    // Removes the partial document unless it was published.
    ~PartialDocument();
    PartialDocument(PartialDocument&& other) noexcept;
    PartialDocument& operator=(PartialDocument&& other) noexcept;
    PartialDocument(const PartialDocument&) = delete;
    PartialDocument& operator=(const PartialDocument&) = delete;

    // The open file (read and write), the document's until it is published.
    int fd() const { return fd_; }
    // The folder as the writer gave it.
    const std::string& folder() const { return folder_; }
    // Readies the whole document for its name: its data on the disk, its
    // mode that of the umask. False, with why, when that fails. publish()
    // does this first when it was not done.
    bool complete(std::string& why);
    // Gives the whole document its final name. The final path, or nothing
    // with why (the partial document stays, to be removed).
    std::optional<std::string> publish(std::string& why);
    // The remover of this partial document, valid while it is not
    // published and not destroyed.
    PartialDocumentRemover remover() const;

private:
    PartialDocument() = default;
    void release();

    int folderFd_ = -1;
    int fd_ = -1;
    std::string folder_;       // as the writer gave it (the final path's folder)
    std::string name_;         // NAME
    std::string dotExtension_; // ".EXT" or ""
    std::string partialName_;  // ".kt6581-partial-XXXXXX"
    std::string notePath_;     // the note in the temporary folder
    bool completed_ = false;
    bool published_ = false;
};

// Creates a raw cache in the temporary folder ("icaRawImageXXXXXX.ica",
// exclusively, 0600) and locks it for as long as its descriptor is open. The
// descriptor (read and write) and the path, or nothing with why.
std::optional<std::pair<int, std::string>> createRawImageCache(const std::string& temporaryFolder,
                                                               std::string& why);

// Removes what modules and clients of this user that died left in the
// temporary folder: unlocked raw caches, and the partial documents of
// unlocked notes with their notes. Answers how many files it removed.
std::size_t removeFilesOfDeadModules(const std::string& temporaryFolder);

// The process's umask, read without changing it.
mode_t currentUmask();
