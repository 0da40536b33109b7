// Maps request paths to files inside one directory tree, and nowhere else.
#ifndef TESSWORKER_WEBROOT_H
#define TESSWORKER_WEBROOT_H

#include <string>

class WebRoot {
public:
    explicit WebRoot(const std::string& dir);

    // The real path of the regular file that the request path names ("/"
    // and directories give their index.html), or empty with the status to
    // answer (403 outside the root, 404 missing) in status.
    std::string resolve(const std::string& requestPath, int& status) const;

private:
    bool inside(const std::string& realPath) const;

    std::string root_;  // real path, empty when the root does not exist
};

#endif
