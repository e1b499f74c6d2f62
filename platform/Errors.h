#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// A text that does not convert to the number or date the caller asked for.
class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Unable to write to %s": an INI file that cannot be written.
class IniWriteError : public std::runtime_error {
public:
    explicit IniWriteError(const std::string& path) : std::runtime_error("Unable to write to " + path) {}
};

// Raised by TcpServer::Start when the port cannot be bound.
class BindError : public std::runtime_error {
public:
    BindError() : std::runtime_error("Could not bind socket. Address and port are already in use.") {}
};

// Raised by TcpServer::Stop when connection threads outlive the wait.
class TerminateTimeoutError : public std::runtime_error {
public:
    TerminateTimeoutError() : std::runtime_error("Terminate Thread Timeout") {}
};

// Raised by a request read that finds no NUL within the maximum length.
class MaxLineLengthError : public std::runtime_error {
public:
    MaxLineLengthError() : std::runtime_error("Max line length exceeded.") {}
};

// A connection that did not send its whole request within the time it was given.
class ReadTimeoutError : public std::runtime_error {
public:
    ReadTimeoutError() : std::runtime_error("Read timed out.") {}
};

// "'abc' is not a valid integer value"
ConvertError InvalidInteger(const std::string& text);
// "'abc' is not a valid date and time"
ConvertError InvalidDateTime(const std::string& text);

// Decimal 32-bit integer with optional sign, or hexadecimal after "$", "0x" or "0X";
// surrounding blanks are not accepted. Throws InvalidInteger otherwise.
int32_t StrToInt(const std::string& text);
// Same rules; gives `fallback` instead of throwing.
int32_t StrToIntDef(const std::string& text, int32_t fallback);

// Removes every character below 33 at both ends.
std::string Trim(const std::string& text);

}  // namespace platform
