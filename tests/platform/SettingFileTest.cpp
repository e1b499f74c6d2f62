#include "platform/SettingFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/Tls.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::ReadSettingFile;
using platform::SettingFileError;
using platform::SettingFileProblem;

// Nothing but a regular file of a bounded size is read; everything else is refused at once with
// the file's name, never waited on.
TEST(SettingFile, OnlyRegularFilesOfABoundedSizeAreRead) {
    testsupport::TempDir dir;
    const std::string file = dir.file("server.pem"), link = dir.file("link.pem"), fifo = dir.file("key.fifo");
    testsupport::WriteFile(file, "-----BEGIN-----\n");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadSettingFile(file), "-----BEGIN-----\n");
    EXPECT_EQ(ReadSettingFile(link), "-----BEGIN-----\n");
    EXPECT_EQ(SettingFileProblem(link), "");

    const struct {
        std::string path;
        std::size_t maxBytes;
        std::string problem;
    } refused[] = {
        {fifo, platform::kMaxSettingFileBytes, fifo + " 不是普通文件（是命名管道（FIFO））"},
        {"/dev/zero", platform::kMaxSettingFileBytes, "/dev/zero 不是普通文件（是设备）"},
        {dir.path(), platform::kMaxSettingFileBytes, " 不是普通文件（是目录）"},
        {file, 4, file + " 过大（16 字节，最多 4 字节）"},
        {dir.file("missing.pem"), platform::kMaxSettingFileBytes, " 无法读取: No such file or directory"},
        {"", platform::kMaxSettingFileBytes, "没有设置文件名"},
    };
    for (const auto& c : refused) {
        EXPECT_NE(SettingFileProblem(c.path, c.maxBytes).find(c.problem), std::string::npos)
            << c.path << ": " << SettingFileProblem(c.path, c.maxBytes);
        EXPECT_THROW(ReadSettingFile(c.path, c.maxBytes), SettingFileError) << c.path;
    }
}

// The TLS files go through the same door: a FIFO as key or CA file is a problem named at once.
TEST(SettingFile, TlsFilesThatAreNoFilesAreNamedAsProblems) {
    testsupport::TempDir certs;
    testsupport::MakeTestCertificates(certs.path());
    const std::string fifo = certs.file("fifo.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const platform::TlsFiles& files :
         {platform::TlsFiles{certs.file("server.pem"), fifo, ""},
          platform::TlsFiles{fifo, certs.file("server.key"), ""},
          platform::TlsFiles{certs.file("server.pem"), certs.file("server.key"), fifo}}) {
        const std::vector<std::string> problems = platform::TlsFileProblems(files);
        ASSERT_FALSE(problems.empty());
        EXPECT_NE(problems.front().find(fifo + " 不是普通文件"), std::string::npos) << problems.front();
        EXPECT_THROW(platform::TlsContext::Server(files), platform::TlsError);
    }
    // A chain and a CA bundle read from memory serve as they did from the files.
    EXPECT_NO_THROW(platform::TlsContext::Server(
        {certs.file("server.pem"), certs.file("server.key"), certs.file("hotel-ca.pem")}));
    EXPECT_NO_THROW(platform::TlsContext::Client({"", "", certs.file("hotel-ca.pem")}));
}

}  // namespace
