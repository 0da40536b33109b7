// Static text helpers: configuration text, paths, byte and multi-byte
// searches, splitting, markup removal and number texts.
#ifndef TESSLIB_STRINGUTIL_H
#define TESSLIB_STRINGUTIL_H

#include <string>
#include <vector>

class MLog;

class StringUtil {
public:
    StringUtil();
    virtual ~StringUtil();

    static MLog* mlog;

    // --- configuration text: name=value lines ---
    static std::string get_config(std::string content, std::string key);
    // Changes existing lines only: a key that has no line is not added, whereas setConfig appends
    // one.
    static std::string set_config(std::string content, std::string key, std::string value);
    static std::string getConfig(std::string content, std::string key, char separator);
    static std::string setConfig(std::string content, std::string key, std::string value, char separator);
    // The search for the opening tag begins at byte start; the result is empty unless both tags
    // are found.
    static std::string getTarget(std::string content, std::string tag, unsigned int start);

    // --- core primitives ---
    static std::string tokPath(std::string const& path);
    static std::string trim(std::string text);
    static std::string erase_string_last_enter_character(std::string text);
    // Each character of delimiters separates on its own. A text that is empty or only newlines
    // leaves pieces as it was; otherwise the old content is replaced.
    static void string_to_vector(std::string text, std::string delimiters, std::vector<std::string>* pieces);
    static std::string removeAll(char const* text, char character);

    // --- searching, splitting and number texts ---
    static unsigned long findGBK(char const* text, unsigned long length, char const* pattern);
    // start must lie on a character boundary, since stepping goes on from there. The result counts
    // from the beginning of text, and all bits set means not found.
    static unsigned long findGBK(char const* text, unsigned long length, char const* pattern, unsigned long start);
    static unsigned long findUTF(char const* text, unsigned long length, char const* pattern);
    static unsigned long findUTF(char const* text, unsigned long length, char const* pattern, unsigned long start);
    // Tries each byte position, so unlike findGBK and findUTF it can match inside a multi-byte
    // character.
    static unsigned long find(char const* text, char const* pattern, unsigned int start);
    static bool compare(std::string first, std::string second);
    static std::string tokName(std::string const& path);
    // Gives "1" or "0", not words.
    static std::string valueOf(bool value);
    static std::string valueOf(int value);
    static std::string valueOf(unsigned int value);
    static std::string valueOf(long value);
    static std::string valueOf(unsigned long value);
    // Precision is lost beyond six significant digits: 1234567.0 gives "1.23457e+06".
    static std::string valueOf(double value);
    static std::string valueOf(char const* value);
    static std::string removeBlank(char const* text);
    // Drops "<...>" only when a letter, "/" or "!" follows the "<", so "a < b > c" stays whole.
    static std::string removeTag(char const* text);
    // Also changes the caller's string; the overload for char const* leaves its argument alone.
    static std::string getStr(std::string& text);
    static std::string getStr(char const* text);
    static std::string lower(std::string& text);
    static std::vector<std::string> split(std::string const& text, std::string separator);
    // Leaves out empty pieces, which split keeps.
    static std::vector<std::string> split2(std::string const& text, std::string separator);
    // 64-bit value, or all bits set when the text is not canonical decimal.
    static unsigned long to_int(std::string text);
    static std::string replaceAll(std::string const& text, std::string const& oldText, std::string const& newText);
};

#endif
