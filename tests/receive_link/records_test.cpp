// The records of the receive-link and desktop upload calls as the strict reader takes them
// (defaults, nulls, duplicate keys, the array form, trailing bytes), and the request bodies as
// the calls write them.

#include <limits>

#include <gtest/gtest.h>

#include "api/desktop_calls.hpp"
#include "api/email_code.hpp"
#include "api/link_calls.hpp"
#include "receive_link/desktop_upload.hpp"

namespace {

using namespace ostrand;
using namespace ostrand::receive_link;

template <class T>
bool reads(const std::string& text) {
    return json::from_json<T>(text).has_value();
}

TEST(ReceiveRecords, PageDefaultsNullsAndDuplicates) {
    auto empty = json::from_json<Page>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name, "");
    EXPECT_EQ(empty->state, "");
    EXPECT_FALSE(empty->needs_passcode || empty->require_email || empty->verify_email || empty->desktop);
    EXPECT_TRUE(empty->form_fields.empty());
    EXPECT_FALSE(empty->invite);

    auto full = json::from_json<Page>(
        R"({"name":"Inbox","ownerName":"Ann","state":"active","needsPasscode":true,"invite":{"email":"b@x.org","x":1},)"
        R"("formFields":[{"id":"q","label":"Why?","required":true,"choices":["a","b"]},{"choices":null}],)"
        R"("unknown":{"deep":[null,{"a":1}]}} )"
        "\n");
    ASSERT_TRUE(full) << full.error().chain_text();
    EXPECT_EQ(full->owner_name, "Ann");
    ASSERT_TRUE(full->invite);
    EXPECT_EQ(full->invite->email, "b@x.org");
    ASSERT_EQ(full->form_fields.size(), 2u);
    EXPECT_EQ(full->form_fields[0].choices, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(full->form_fields[1].choices);
    EXPECT_FALSE(json::from_json<Page>(R"({"invite":null})")->invite);

    for (const char* bad : {R"({"formFields":null})", R"({"name":null})", R"({"needsPasscode":"yes"})",
                            R"({"name":"a","name":"a"})", R"({"invite":{"email":"a","email":"b"}})",
                            R"({"formFields":[{"id":1}]})", R"({} x)", R"({"state":"active"}})", ""})
        EXPECT_FALSE(reads<Page>(bad)) << bad;
    // The array form: members in declaration order.
    auto array = json::from_json<Page>(R"(["Inbox","Ann","","active",true,false,false,[],null,false])");
    ASSERT_TRUE(array) << array.error().chain_text();
    EXPECT_EQ(array->state, "active");
    EXPECT_TRUE(array->needs_passcode);
}

TEST(ReceiveRecords, RequiredKeysOfTheSmallAnswers) {
    EXPECT_TRUE(reads<Opened>(R"({"uploadToken":"u","x":[1],"submissionId":"s"})"));
    EXPECT_TRUE(reads<Opened>(R"(["s","u"])"));
    EXPECT_FALSE(reads<Opened>(R"({"submissionId":"s"})"));
    EXPECT_FALSE(reads<Opened>(R"({"submissionId":"s","uploadToken":null})"));
    EXPECT_FALSE(reads<Sent>("{}"));
    EXPECT_TRUE(json::from_json<Sent>(R"({"sent":true,"more":{"a":null}})")->sent);
    EXPECT_FALSE(json::from_json<Sent>(R"({"sent":false})")->sent);
    EXPECT_FALSE(reads<Confirmed>("{}"));
    EXPECT_TRUE(reads<Confirmed>(R"({"ok":false})"));
    EXPECT_TRUE(reads<Ticket>(R"({"ticketId":"i","ticket":"t","expiresAt":"e","own":1})"));
    EXPECT_FALSE(reads<Ticket>(R"({"ticketId":null,"ticket":"t","expiresAt":"e"})"));
    EXPECT_FALSE(reads<Ticket>(R"({"ticketId":"i","ticket":"t"})"));
}

TEST(ReceiveRecords, SendInfoLimits) {
    auto empty = json::from_json<SendInfo>("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->max_files || empty->max_bytes_per_submission || empty->room_left || empty->expires_at);
    EXPECT_TRUE(empty->allowed_types.empty());
    EXPECT_EQ(empty->branding.company_name, "");

    auto info = json::from_json<SendInfo>(
        R"({"maxFiles":0,"maxBytesPerSubmission":18446744073709551615,"roomLeft":null,"expiresAt":null,)"
        R"("allowedTypes":[".pdf"],"branding":{},"limits":"10 files"})");
    ASSERT_TRUE(info) << info.error().chain_text();
    EXPECT_EQ(info->max_files, 0u);
    EXPECT_EQ(info->max_bytes_per_submission, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(info->room_left);

    for (const char* bad :
         {R"({"limits":{"maxFiles":1}})", R"({"maxFiles":-1})", R"({"maxFiles":10.0})", R"({"maxFiles":1e1})",
          R"({"maxBytesPerSubmission":18446744073709551616})", R"({"allowedTypes":null})",
          R"({"allowedTypes":[null]})", R"({"name":null})", R"({"branding":null})",
          R"({"branding":{"logo":"a","logo":"b"}})", R"({"roomLeft":1,"roomLeft":1})", R"({}])"})
        EXPECT_FALSE(reads<SendInfo>(bad)) << bad;
}

TEST(ReceiveRecords, ReceiptAndStatus) {
    auto empty = json::from_json<Receipt>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
    EXPECT_EQ(empty->bytes, 0u);
    EXPECT_EQ(empty->scan_state, "");
    EXPECT_FALSE(empty->emailed_to);

    auto r = json::from_json<Receipt>(
        R"({"files":[{"path":"a","bytes":3,"checksum":"c","scanResult":null},["b",4,"d","blocked"]],"bytes":7,)"
        R"("scanState":"clean","emailedTo":"x@y.org"})");
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_FALSE(r->files[0].scan_result);
    EXPECT_EQ(r->files[1].path, "b");
    EXPECT_EQ(r->files[1].scan_result, "blocked");
    EXPECT_EQ(r->emailed_to, "x@y.org");

    EXPECT_FALSE(reads<Receipt>(R"({"files":null})"));
    EXPECT_FALSE(reads<Receipt>(R"({"bytes":-1})"));
    EXPECT_FALSE(reads<Receipt>(R"({"files":[{"path":"a","path":"b"}]})"));
    EXPECT_FALSE(json::from_json<Status>(R"({"receipt":null,"state":"x"})")->receipt);
    EXPECT_TRUE(json::from_json<Status>(R"({"receipt":{"scanState":"pending"}})")->receipt);
    EXPECT_FALSE(reads<Status>(R"({"receipt":{},"receipt":{}})"));
}

TEST(ReceiveRecords, RequestBodies) {
    EXPECT_EQ(write_file_entries({}), "[]");
    EXPECT_EQ(write_file_entries({{"a/b.txt", 12}, {"c", 0}}),
              R"([{"bytes":12,"path":"a/b.txt"},{"bytes":0,"path":"c"}])");

    NewSubmission none;
    EXPECT_EQ(json::to_json(none), R"({"form":{}})");
    NewSubmission all;
    all.email = "a@b.org";
    all.name = "Ann \"A\"";
    all.form["b"] = "2";
    all.form["a"] = "1";
    all.form["B"] = "caps";
    EXPECT_EQ(json::to_json(all), R"({"email":"a@b.org","name":"Ann \"A\"","form":{"B":"caps","a":"1","b":"2"}})");
}

}  // namespace
