#pragma once

#include <string>
#include <vector>

namespace bench {

// ReadCard over the TLS port against a TLS echo of the listener's shape, in one run. Every
// client presents a certificate of the run's own CA (as a site with ClientCA does).
struct TlsFigures {
    std::vector<double> echoResumed;  // us per call: TLS echo, session resumed
    std::vector<double> readResumed;  // us per call: vorpade ReadCard over TLS, session resumed
    std::vector<double> echoFull;     // us per call: TLS echo, full handshake every time
    int notResumed = 0;               // calls meant to resume that made a full handshake
    int failures = 0;                 // calls without the expected reply
};

// `requests` calls of each kind (after a few not counted). Gives false when the certificates
// could not be made or vorpade did not start.
bool MeasureTls(const std::string& binDir, int requests, TlsFigures& figures);

// The run's CA (ca.pem), the server's certificate (server.pem/.key, localhost) and one client's
// (client.pem/.key), made by the openssl tool in `dir`.
bool MakeCertificates(const std::string& dir);
// The floor of a TLS call: `requests` ReadCard texts (after a few not counted) echoed by the
// listener's own TCP server over TLS with the certificates of `dir`, each call on a new
// connection whose session is resumed (or, `fullHandshakes`, made anew); us per call.
std::vector<double> TlsEchoSeries(const std::string& dir, int requests, bool fullHandshakes,
                                  TlsFigures& figures);

}  // namespace bench
