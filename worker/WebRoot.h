// Opens files for requests inside one directory tree, and nowhere else.
#ifndef TESSWORKER_WEBROOT_H
#define TESSWORKER_WEBROOT_H

#include <string>

class WebRoot {
public:
    // Holds the directory open from now on, so that it stays reachable after
    // the worker has given up root.
    explicit WebRoot(const std::string& dir);
    ~WebRoot();
    WebRoot(const WebRoot&) = delete;
    WebRoot& operator=(const WebRoot&) = delete;

    // A descriptor open for reading on the regular file that the request path
    // names ("/" and directories give their index.html). Links are followed
    // while they stay inside the tree. -1 when there is none, with the status
    // to answer in status: 403 for a path or link that leads out or a file
    // the worker may not read, 404 for anything missing or not a file. name:
    // the file's own name (a link's target's), which gives its type.
    int open(const std::string& requestPath, int& status, std::string& name) const;

private:
    int root_;  // -1 when the directory could not be opened
};

#endif
