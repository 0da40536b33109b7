// The head of one HTTP/1.0 or HTTP/1.1 request.
#ifndef TESSWORKER_HTTPREQUEST_H
#define TESSWORKER_HTTPREQUEST_H

#include <string>

class HttpRequest {
public:
    // Largest request head accepted, request line and header fields together.
    static const std::string::size_type MAX_HEAD_SIZE = 8192;

    // Parses a complete head (up to and including its empty line). On
    // failure status() holds the HTTP status to answer with.
    explicit HttpRequest(const std::string& head);

    bool ok() const { return status_ == 200; }
    int status() const { return status_; }
    const std::string& method() const { return method_; }
    // The decoded path of the request target, without its query.
    const std::string& path() const { return path_; }
    bool isHead() const { return method_ == "HEAD"; }

    // Position just past the empty line that ends a head in data, or npos.
    static std::string::size_type endOfHead(const std::string& data);

private:
    bool parseRequestLine(const std::string& line);
    bool decodeTarget(const std::string& target);

    int status_;
    std::string method_;
    std::string path_;
};

#endif
