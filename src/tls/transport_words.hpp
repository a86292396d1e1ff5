#pragma once
// Why a request got no answer, or its answer stopped, in this program's own sentences: the HTTPS
// library's code and detail, and the certificate verifier's result, turned into words a user of
// curl or a browser reads at once, never the library's texts as they stand.

#include <string>
#include <string_view>

namespace ostrand {

// What was wrong with a certificate the verifier refused, `result` an X509_V_ERR value: "its
// certificate has expired", "its certificate is for another name". Every text names the certificate.
std::string certificate_words(int result);

// Why a transfer ended with the library's `code` (a CURLcode), its `detail` text and the system's
// `os_errno` of a failed connection (0 when none), the verifier's `refused` result (X509_V_OK when
// it refused nothing) first.
std::string transport_words(int code, std::string_view detail, int refused, int os_errno = 0);

// Whether a transfer that ended so failed on a certificate.
bool certificate_failure(int code, int refused);

}  // namespace ostrand
