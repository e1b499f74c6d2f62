// What the program logs of a connection string or of the database library's errors carries no
// password, whichever way the string gives it and however malformed it is.
#include <gtest/gtest.h>

#include <string>

#include "store/PostgresRecordStore.h"
#include "store/RecordStore.h"

namespace {

TEST(ConnectionText, PasswordsAreMaskedWhereverTheyStand) {
    const struct {
        std::string text;
        std::string conninfo;
        std::string expected;
    } cases[] = {
        {"host=db password=S3cretPw user=desk", "", "host=db password=****** user=desk"},
        {"password = 'with \\' quote' dbname=x", "", "password = ****** dbname=x"},
        {"bad URI: \"postgresql://desk:S3cret@Pw@[::1/db\"", "",
         "bad URI: \"postgresql://desk:******@[::1/db\""},
        {"postgresql://desk@db/x and postgresql://db:5432/x", "",
         "postgresql://desk@db/x and postgresql://db:5432/x"},
        {"FATAL: password authentication failed for user \"desk\"", "host=db password=S3cretPw",
         "FATAL: password authentication failed for user \"desk\""},
        // The password from the connection string is masked wherever the message repeats it.
        {"could not parse S3cretPw near here", "host=db password=S3cretPw",
         "could not parse ****** near here"},
        {"could not parse S3cretPw near here", "postgresql://desk:S3cretPw@db/x",
         "could not parse ****** near here"},
        // Too short a password is only masked where it stands as one.
        {"a b c", "password=b", "a b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(WithoutPassword(c.text, c.conninfo), c.expected) << c.text;
}

TEST(ConnectionText, AMalformedUriInTheLibrarysErrorLosesItsPassword) {
    for (const char* conninfo :
         {"postgresql://desk:S3cretPw@[::1/db", "postgresql://desk:S3cretPw@db:port/x",
          "postgresql://desk:S3cretPw@db/x?sslmode", "host=db password=S3cretPw port=x=y"}) {
        PostgresRecordStore store(conninfo);
        try {
            store.Connect();
            ADD_FAILURE() << "connected with " << conninfo;
        } catch (const StoreError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("S3cretPw"), std::string::npos) << message;
            EXPECT_NE(message.find("PostgreSQL"), std::string::npos) << message;
        }
    }
}

}  // namespace
