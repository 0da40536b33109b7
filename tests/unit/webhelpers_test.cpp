// Result fragments, the MIME table and the socket byte count.
#include "WebHelpers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(WebHelpers, ResultFragments) {
    EXPECT_EQ("<result>0</result>", tesslib::genRetXML(0));
    EXPECT_EQ("<result>-3</result>", tesslib::genRetXML(-3));
    EXPECT_EQ("<result>1</result><msg></msg>", tesslib::genRetMsgXML(1, ""));
    // The message goes in as it is, without escaping, so markup in it becomes part of the
    // fragment.
    EXPECT_EQ("<result>404</result><msg>a <b></msg>", tesslib::genRetMsgXML(404, "a <b>"));
}

// Only the text after the last dot counts, in exact case, so "archive.tar.gz" is looked up as "gz"
// and finds nothing. An unknown extension gives an empty type. For HTML an empty charset falls
// back to utf-8, while plain text keeps iso-8859-1 even when another is passed.
TEST(WebHelpers, MimeTypeByExactExtension) {
    struct Case {
        const char* path;
        const char* charset;
        const char* type;
    };
    const Case cases[] = {
        {"index.html", "", "text/html; charset=utf-8"},
        {"index.html", "gbk", "text/html; charset=gbk"},
        {"a.htm", "x", "text/html; charset=x"},
        {"feed.xml", "", "text/xml; charset=utf-8"},
        {"notes.txt", "utf-8", "text/plain; charset=iso-8859-1"},
        {"a.text", "", "text/plain; charset=iso-8859-1"},
        {"README.TXT", "", ""},
        {"photo.JPG", "", ""},
        {"photo.jpeg", "", "image/jpeg"},
        {"a.jpg", "", "image/jpeg"},
        {"a.gif", "", "image/gif"},
        {"a.png", "", "image/png"},
        {"a.css", "", "text/css"},
        {"app.js", "", "text/javascript"},
        {"run.cgi", "", "cgi"},
        {"movie.swf", "", "application/x-shockwave-flash"},
        {"txt", "", "text/plain; charset=iso-8859-1"},  // no dot: the whole name
        {"readme", "", ""},
        {"archive.tar.gz", "", ""},
        {"/srv/site.d/readme", "", ""},
        {"page.html \n", "", "text/html; charset=utf-8"},
        {"trailing.", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, tesslib::http::get_mime_type(c.path, c.charset)) << c.path;
    }
}

// The count is of bytes that have arrived but are not yet read, so writing ten at one end shows as
// 10 at the other.
TEST(WebHelpers, SocketSizeCountsWaitingBytes) {
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_EQ(0, tesslib::nsocket::get_socket_size(pair[0]));
    ASSERT_EQ(10, ::write(pair[1], "0123456789", 10));
    EXPECT_EQ(10, tesslib::nsocket::get_socket_size(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    // A closed or negative descriptor also gives 0, so callers cannot tell an error from an empty
    // socket. Nothing is opened after the close, which could reuse the number.
    EXPECT_EQ(0, tesslib::nsocket::get_socket_size(pair[0]));
    EXPECT_EQ(0, tesslib::nsocket::get_socket_size(-1));
}

}  // namespace
