#pragma once
// What the Java platform makes of texts: the reference that the text rules of the stored files
// and the server's answers follow.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct JavaText {
    std::string decoded;  // the bytes decoded as UTF-8, ill-formed parts as U+FFFD, as UTF-8
    std::string lower;    // the decoded text lower-cased in the root locale, as UTF-8
    bool blank = false;   // String.isBlank
    bool known = false;   // every character is defined in Java's Unicode version
};

// One answer per text, in order, from one run of the JVM; fails the test when Java does not run.
std::vector<JavaText> java_text(const std::vector<std::string>& texts);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::string_view bytes);

}  // namespace corvane::testing
