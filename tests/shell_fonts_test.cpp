/*
 * Checks how a local font is picked for the page. body_font_stack reads the family names out of
 * the HTML, first_available_family puts them one by one to a lookup callback, and font_alias_rules
 * writes the @font-face text that ties one name to a local family. Each step is tested alone on
 * literal input, but one test reads ui/index.html from the source tree and so depends on that
 * page's stack.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/fonts.hpp"

namespace korvel::shell {
namespace {

using Stack = std::vector<std::string>;

TEST(BodyFontStack, ReadsTheBodyRulesFamilies) {
    struct Case {
        const char* html;
        // Names in page order without their quotes; empty when no complete body rule with a family
        // is found, which is not an error.
        Stack want;
    } cases[] = {
        {"<style>body { font-family: -apple-system, 'Segoe UI', \"Fira Sans\", sans-serif; }</style>",
         {"-apple-system", "Segoe UI", "Fira Sans", "sans-serif"}},
        // Case of the names kept, the tag and property matched in any case.
        {"<STYLE type=text/css>BODY{margin:0;FONT-FAMILY:Ubuntu,Cantarell}</STYLE>", {"Ubuntu", "Cantarell"}},
        // A comma inside quotes is part of the name; escapes are undone.
        {"<style>body{font-family:'A, B', \"C\\\"D\" , e}</style>", {"A, B", "C\"D", "e"}},
        // Other rules naming body are not the body rule; the first body rule with a family counts.
        {"<style>.body{font-family:x} tbody{font-family:y} body{color:red} html, body {font-family: z}</style>"
         "<style>body{font-family:w}</style>",
         {"z"}},
        // The second style element when the first has no body rule.
        {"<style>#a{font-family:x}</style><style>\nbody{font-family: Roboto; }</style>", {"Roboto"}},
        {"<style>body{color:red}</style>", {}},
        {"<p>body{font-family:x}</p>", {}},
        // Cut off mid-rule.
        {"<style>body{font-family:x", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(body_font_stack(c.html), c.want) << c.html;
}

TEST(BodyFontStack, ThePageShellsStackStartsWithAFamilyNoLinuxHas) {
    // If the file cannot be opened, html stays empty and so does the stack, which the size check
    // below reports. That check also guards front and back, which are undefined on an empty
    // vector.
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/ui/index.html");
    std::stringstream html;
    html << in.rdbuf();
    Stack stack = body_font_stack(html.str());
    ASSERT_GE(stack.size(), 2u);
    EXPECT_EQ(stack.front(), "-apple-system");
    EXPECT_EQ(stack.back(), "sans-serif");
}

TEST(FirstAvailableFamily, TakesTheFirstTheSystemAnswers) {
    // The value is the family the system answers with, which may differ from the one asked for:
    // "Helvetica" gives "Nimbus Sans".
    std::map<std::string, std::string> system = {{"Cantarell", "Cantarell"}, {"sans-serif", "DejaVu Sans"},
                                                 {"Helvetica", "Nimbus Sans"}};
    std::vector<std::string> asked;
    // An empty string means not installed. Each question is recorded, so the test can see where
    // the search stopped.
    auto installed = [&](const std::string& f) {
        asked.push_back(f);
        auto it = system.find(f);
        return it == system.end() ? std::string() : it->second;
    };
    EXPECT_EQ(first_available_family({"-apple-system", "Roboto", "Cantarell", "sans-serif"}, installed), "Cantarell");
    // Compared before the later calls add to asked. "sans-serif" is missing because "Cantarell"
    // had already answered.
    EXPECT_EQ(asked, (Stack{"-apple-system", "Roboto", "Cantarell"}));
    // The result is the name the system answered with, not the one in the stack.
    EXPECT_EQ(first_available_family({"Helvetica", "sans-serif"}, installed), "Nimbus Sans");
    EXPECT_EQ(first_available_family({"-apple-system", "sans-serif"}, installed), "DejaVu Sans");
    EXPECT_EQ(first_available_family({"-apple-system"}, installed), "");
}

TEST(FontAliasRules, NameTheLocalFamilyForEveryWeightUprightAndItalic) {
    std::string rules = font_alias_rules("-apple-system", "DejaVu Sans");
    EXPECT_EQ(rules,
              "@font-face { font-family: \"-apple-system\"; src: local(\"DejaVu Sans\"); font-weight: 1 1000; "
              "font-style: normal; }\n"
              "@font-face { font-family: \"-apple-system\"; src: local(\"DejaVu Sans\"); font-weight: 1 1000; "
              "font-style: italic; }\n");
    // A name cannot close the string or the rule.
    std::string hostile = font_alias_rules("a", "x\"); } body { color: red; } @font-face { src: local(\"\\\n");
    // Only the first rule is compared, up to the first line feed. That cut works because the line
    // feed inside the name is written as "\a ", just as a quote becomes \" and a backslash is
    // doubled.
    EXPECT_EQ(hostile.substr(0, hostile.find('\n')),
              "@font-face { font-family: \"a\"; src: local(\"x\\\"); } body { color: red; } @font-face { src: "
              "local(\\\"\\\\\\a \"); font-weight: 1 1000; font-style: normal; }");
    // No rule is written when both names are the same family in another case, or when there is no
    // local family to point to.
    EXPECT_EQ(font_alias_rules("Cantarell", "cantarell"), "");
    EXPECT_EQ(font_alias_rules("-apple-system", ""), "");
}

}  // namespace
}  // namespace korvel::shell
