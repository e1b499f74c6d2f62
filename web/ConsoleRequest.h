#pragma once

#include <cstdint>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// What the console reads from a request, and its one way of sending the browser elsewhere.
namespace web {

// The value of cookie `name`; empty when the request has none.
std::string CookieValue(const httplib::Request& request, const std::string& name);
// A field of an application/x-www-form-urlencoded body, decoded; empty when the body has none.
std::string FormField(const std::string& body, const std::string& name);
// A query parameter, trimmed.
std::string Param(const httplib::Request& request, const char* name);
// The "page" parameter: a whole number from 1; anything else is page 1.
int64_t PageNumber(const httplib::Request& request);
// 303 to `to`.
void Redirect(httplib::Response& response, const std::string& to);

}  // namespace web
