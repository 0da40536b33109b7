// A name=value configuration file bound to its path.
#ifndef TESSLIB_PROFILE_H
#define TESSLIB_PROFILE_H

#include <string>

class Profile {
public:
    explicit Profile(const std::string& path);
    virtual ~Profile();

    // Reads the file again on every call; empty when the file was unreadable
    // at construction or the key has no setting.
    std::string getValue(const std::string& key);
    // Rewrites the key's lines in the text held in memory; nothing is written.
    bool setValue(const std::string& key, const std::string& value);
    // Writes the text of the last successful setValue. Without one there is
    // nothing to write, and the file is left as it is.
    bool save();

private:
    std::string file_text;
    std::string new_text;
    std::string file_path;
    bool readable;
};

#endif
