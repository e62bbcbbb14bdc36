#pragma once

#include <stdexcept>
#include <string>

namespace base {

// A failure the user can be shown: a domain and a code for callers that branch on it, and the
// message exactly as it is to be displayed.
class Error : public std::runtime_error {
public:
    Error(std::string domain, int code, std::string message)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string domain_;
    int code_;
    std::string message_;
};

// Thrown at a suspension point of a cancelled task. Deliberately not an Error, so that code which
// turns errors into texts does not swallow a cancellation by accident.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// The error withTimeout raises when its limit passes first.
class TimedOut : public Error {
public:
    explicit TimedOut(std::string message = "The operation timed out.")
        : Error("Base", 1, std::move(message)) {}
};

}  // namespace base
