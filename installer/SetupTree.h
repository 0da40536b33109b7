// Directory trees of the installer: copied, synced and removed with the
// descriptors of their directories in hand, never through a link. A link in
// the package is copied as a link, and a link planted in a tree being removed
// takes nothing of its target with it. Every failure comes back with the path
// and the reason.
#ifndef TESSKIT_SETUP_TREE_H
#define TESSKIT_SETUP_TREE_H

#include <string>
#include <vector>

// Fills the existing, empty directory `to` with a copy of the tree at
// `from`: files with their content and mode, directories, links as links.
// Every file and every directory of the copy is synced before it returns,
// so that once its name is made durable, its content is too.
bool copy_tree(const std::string& from, const std::string& to, std::string& error);

// Removes a tree, a file or a link; true also when nothing was there.
bool remove_tree(const std::string& path);

// Makes the names in the directory durable.
bool sync_dir(const std::string& path, std::string& error);

// The names in a directory, without "." and ".."; false when it cannot be
// read.
bool dir_entries(const std::string& path, std::vector<std::string>& names);

#endif
