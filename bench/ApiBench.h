#pragma once

#include <string>
#include <vector>

namespace bench {

// The HTTP key API over HTTPS on one kept-alive connection, against the XML IssueCard of the same
// server and a TLS echo, in one run.
struct ApiFigures {
    std::vector<double> xmlIssue;  // us per call: XML IssueCard on the plain port (new connection each)
    std::vector<double>
        apiKey;  // us per call: POST /v1/keys, a new Idempotency-Key each, one kept connection
    std::vector<double> apiRetry;  // us per call: POST /v1/keys with a key already answered (from the store)
    std::vector<double> tlsEcho;   // us per call: TLS echo, session resumed (the TLS bench's floor)
    int failures = 0;              // calls without the expected answer
};

// `requests` calls of each kind (after a few not counted). Gives false when vorpaded, its token or
// the certificates could not be made.
bool MeasureApi(const std::string& binDir, int requests, ApiFigures& figures);

}  // namespace bench
