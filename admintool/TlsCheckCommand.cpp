// tls-check: every TLS file the settings name, described, and what is wrong with them.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "admintool/AdminCommands.h"
#include "fias/FiasOptions.h"
#include "platform/Tls.h"
#include "shell/TlsOptions.h"

namespace admintool {

namespace {

// One file a TLS setting names: what it is and its modes; a certificate's subject, issuer and
// validity. Unreadable files are left to the problems list.
void DescribeTlsFile(const std::string& label, const std::string& path, bool certificate, std::ostream& out) {
    // A setting left empty names no file and prints nothing.
    if (path.empty()) return;
    out << "  " << label << ": " << path << '\n';
    struct stat status {};
    // stat follows symbolic links, so the mode and owner shown are those of the file a link leads
    // to.
    if (::stat(path.c_str(), &status) != 0) {
        out << "    无法查看: " << std::strerror(errno) << '\n';
        return;
    }
    char mode[8];
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
    // value is at most 7777 in octal, so four digits and the terminator fit in `mode`; a file with
    // rw-r----- shows as 0640.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    out << "    权限: " << mode << "，属主 uid " << status.st_uid << "，组 gid " << status.st_gid << '\n';
    // For a key the description ends here; its contents are not printed.
    if (!certificate) return;
    try {
        // The certificate is read completely before its first line is written, so a failure leaves
        // only the path and mode lines above.
        const platform::CertificateInfo info = platform::ReadCertificate(path);
        out << "    主题: " << info.subject << '\n'
            << "    签发者: " << info.issuer << '\n'
            << "    有效期: " << info.notBefore << " 至 " << info.notAfter << " (UTC)"
            << (info.expired       ? "，已过期"
                : info.notYetValid ? "，尚未生效"
                                   : "")
            << '\n';
    } catch (const platform::TlsError&) {
        // Named in the problems.
    }
}

// The key and the certificate it should belong to.
void DescribeKeyMatch(const std::string& certificate, const std::string& key, std::ostream& out) {
    // With one of the two missing there is nothing to compare.
    if (certificate.empty() || key.empty()) return;
    try {
        out << "    与证书匹配: " << (platform::KeyMatchesCertificate(certificate, key) ? "是" : "否")
            << '\n';
    } catch (const platform::TlsError&) {
        // Named in the problems.
    }
}

}  // namespace

// Describes the [Tls] files, then the [Fias] ones, and gathers the problems of both for one list
// at the end. Returns 0 when no TLS is set or no problem was found, and 1 otherwise, so a script
// can act on it.
int TlsCheck(const Arguments& args, std::ostream& out) {
    // Joined without a separator, so dataDirectory must already end with one.
    const std::string optionFile = args.dataDirectory + "Option.ini";
    TlsOptions tls(optionFile);
    tls.Load();
    FiasOptions fias(optionFile);
    fias.Load();
    std::vector<std::string> problems;
    bool any = false;
    // A certificate or key that is named gets checked even while the port is off; a ClientCA alone
    // does not bring the section up.
    if (tls.ListenerWanted() || !tls.Certificate.empty() || !tls.PrivateKey.empty()) {
        any = true;
        out << "[Tls] PortNo=" << tls.PortNo << (tls.ListenerWanted() ? "" : "（TLS 端口关闭）") << '\n';
        DescribeTlsFile("Certificate", tls.Certificate, true, out);
        DescribeTlsFile("PrivateKey", tls.PrivateKey, false, out);
        DescribeKeyMatch(tls.Certificate, tls.PrivateKey, out);
        DescribeTlsFile("ClientCA", tls.ClientCA, true, out);
        // The prefix tells the two sections apart in the common list, as both have a Certificate
        // and a PrivateKey.
        for (std::string& problem : tls.ListenerProblems()) problems.push_back("[Tls] " + problem);
    }
    // Here the switch alone decides: files named while Tls is 0 are not shown.
    if (fias.Tls) {
        any = true;
        out << "[Fias] Tls=1，Role=" << fias.Role << '\n';
        DescribeTlsFile("CAFile", fias.CAFile, true, out);
        DescribeTlsFile("Certificate", fias.Certificate, true, out);
        DescribeTlsFile("PrivateKey", fias.PrivateKey, false, out);
        DescribeKeyMatch(fias.Certificate, fias.PrivateKey, out);
        for (std::string& problem : fias.TlsProblems()) problems.push_back("[Fias] " + problem);
    }
    if (!any) {
        out << "没有设置 TLS（" << optionFile << " 中 [Tls] PortNo 为 0，[Fias] Tls 为 0）\n";
        return 0;
    }
    if (problems.empty()) {
        out << "TLS 设置检查未发现问题\n";
        return 0;
    }
    out << "问题:\n";
    for (const std::string& problem : problems) out << "  " << problem << '\n';
    return 1;
}

}  // namespace admintool
