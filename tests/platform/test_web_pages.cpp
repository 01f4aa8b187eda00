// Web pages: the fake and the Linux default loader honour the same contract, and the text
// of HTML pages is read the way a reader sees it, from any markup, within bounds.

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvane/platform/LinuxPlatform.h"
#include "linux/LinuxInternal.h"
#include "support/InboxFakes.h"
#include "support/UiFakes.h"
#include "support/CaseName.h"

using namespace kelvane;
using namespace kelvane::platform;
namespace fs = std::filesystem;

namespace {

// The title's surrounding spaces and line break collapse to single spaces, and style and script
// content give no text. The link to /shop?x=1 is relative and resolves against the page address.
const char* kPage =
    "<html><head><title> Weekend\n offer </title><style>p{}</style><script>alert(1)</script></head>"
    "<body><h1>20% off</h1><p>Visit <a href=\"/shop?x=1\">our shop</a> today.</p></body></html>";

// Collects the text of each block in document order, which is how most expectations compare
// documents.
std::vector<std::string> texts(const WebDocument& d) {
  std::vector<std::string> out;
  for (auto& b : d.blocks) out.push_back(b.text);
  return out;
}

// Where a loader finds pages: `place` makes an address that serves `html` (as the document
// webDocumentFromHTML reads from it, for the fake).
struct LoaderCase {
  // Label for the case, printed by PrintTo in test names and failure messages.
  const char* name;
  // Gets the test's bundle directory and the shared fake network, so a Linux loader can read pages
  // through it.
  std::function<std::shared_ptr<WebPageLoader>(const fs::path& bundle, test::FakeUrlLoader& net)> make;
  // Makes `url` serve `html` and returns the address to load.
  std::function<std::string(WebPageLoader&, test::FakeUrlLoader& net, const std::string& url, const std::string& html)>
      place;
};
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class WebPageLoaderContract : public ::testing::TestWithParam<LoaderCase> {
 protected:
  // Creates an App.app directory inside a fresh temporary directory for loaders that serve bundle
  // files.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvane-web-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "App.app");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  // Owned by the fixture, so it outlives the loader made in each test body, which uses it without
  // owning it.
  test::FakeUrlLoader net;
};

}  // namespace

// One page must load with its title, blocks and resolved link; a missing page must fail with a
// message; other schemes must yield no document.
TEST_P(WebPageLoaderContract, LoadsPagesThereAndRefusesEverythingElse) {
  auto loader = GetParam().make(dir / "App.app", net);
  const std::string url = GetParam().place(*loader, net, "https://news.example.com/offer", kPage);
  auto page = loader->loadPage(url);
  ASSERT_TRUE(page.document) << page.error;
  EXPECT_EQ(page.document->title, "Weekend offer");
  EXPECT_EQ(texts(*page.document), (std::vector<std::string>{"20% off", "Visit our shop today."}));
  EXPECT_EQ(page.document->blocks[1].links, (std::vector<WebLink>{{6, 14, "https://news.example.com/shop?x=1"}}));
  auto missing = loader->loadPage("https://news.example.com/missing");
  EXPECT_FALSE(missing.document);
  // A failure carries a non-empty error, so callers can show why a page did not load.
  EXPECT_FALSE(missing.error.empty());
  for (const char* refused : {"javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://example.com/x", "", "about:blank"})
    EXPECT_FALSE(loader->loadPage(refused).document) << refused;
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, WebPageLoaderContract,
    ::testing::Values(
        LoaderCase{"Fake",
                   [](const fs::path&, test::FakeUrlLoader&) { return std::make_shared<test::FakeWebPageLoader>(); },
                   [](WebPageLoader& l, test::FakeUrlLoader&, const std::string& url, const std::string& html) {
                     // The fake serves what webDocumentFromHTML makes of the same HTML, so both
                     // cases are held to the same parser's output.
                     static_cast<test::FakeWebPageLoader&>(l).serve(url, webDocumentFromHTML(html, url));
                     return url;
                   }},
        LoaderCase{"Linux",
                   [](const fs::path& bundle, test::FakeUrlLoader& net) {
                     // The no-op deleter keeps the loader from deleting `net`, which belongs to
                     // the fixture.
                     return makeLinuxWebPageLoader(std::shared_ptr<UrlLoader>(&net, [](UrlLoader*) {}), bundle);
                   },
                   [](WebPageLoader&, test::FakeUrlLoader& net, const std::string& url, const std::string& html) {
                     // The Linux case receives raw HTML bytes through the URL loader and parses
                     // them itself.
                     net.serve(url, Bytes(html.begin(), html.end()));
                     return url;
                   }}),
    kelvane::test::CaseName());

// Bundle files are served only when they lie inside App.app, are regular files and stay under the
// 2000-byte cap given as the last argument.
TEST(LinuxWebPageLoader, ServesFilesOfTheBundleOnlyAndCapsPages) {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-web-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "App.app" / "pages");
  // The file name contains a space, which the URL below carries as %20, so the loader must
  // percent-decode paths.
  std::ofstream(dir / "App.app" / "pages" / "a b.html") << "<p>inside</p>";
  std::ofstream(dir / "secret.html") << "<p>outside</p>";
  // 3000 bytes, over the 2000-byte cap.
  std::ofstream(dir / "App.app" / "big.html") << std::string(3000, 'x');
  // A link inside the bundle that points at a file outside it.
  fs::create_symlink(dir / "secret.html", dir / "App.app" / "link.html");
  test::FakeUrlLoader net;
  net.serve("https://example.com/huge", Bytes(5000, 'x'));
  auto loader = makeLinuxWebPageLoader(std::shared_ptr<UrlLoader>(&net, [](UrlLoader*) {}), dir / "App.app", 2000);
  const std::string bundle = "file://" + (dir / "App.app").string();

  // The space written as %20 must reach the file named "a b.html".
  auto inside = loader->loadPage(bundle + "/pages/a%20b.html");
  ASSERT_TRUE(inside.document) << inside.error;
  EXPECT_EQ(texts(*inside.document), (std::vector<std::string>{"inside"}));
  for (const std::string& url :
       {bundle + "/../secret.html", "file://" + (dir / "secret.html").string(), bundle + "/link.html",
        bundle + "/big.html", "file://otherhost" + bundle.substr(7), bundle + "/pages"})
    EXPECT_FALSE(loader->loadPage(url).document) << url;
  // The cap applies to network pages too: 5000 bytes exceed 2000.
  EXPECT_FALSE(loader->loadPage("https://example.com/huge").document);
  fs::remove_all(dir);
}

TEST(HtmlText, ReadsTheTextAsAReaderSeesIt) {
  struct Case {
    const char* html;
    std::vector<std::string> blocks;
  };
  // Whitespace collapses, a line break tag yields a newline, list items gain a bullet, pre keeps
  // its spaces, and each table row becomes one block with its cells joined by a space. An image
  // contributes its alt text; script, style and form controls give no text. Entities and a
  // declared charset decode to UTF-8, and empty input gives no blocks.
  const Case cases[] = {
      {"plain text, no markup", {"plain text, no markup"}},
      {"<p>a  \n b</p><p>c<br>d</p>", {"a b", "c\nd"}},
      {"<ul><li>one</li><li>two <b>bold</b></li></ul>", {"\u2022 one", "\u2022 two bold"}},
      {"<pre>  keep\n   spaces</pre>", {"  keep\n   spaces"}},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", {"a b", "c"}},
      {"<p>x <img src=y alt=\"a picture\"> z</p>", {"x a picture z"}},
      {"<p>a<script>var x = 1;</script>b<style>p {}</style></p>", {"ab"}},
      {"<div>unclosed <p>para <div>nested", {"unclosed", "para", "nested"}},
      {"<form><input value=x><select><option>o</option></select><button>b</button>shown</form>", {"shown"}},
      {"<p>caf\xC3\xA9 \xE2\x82\xAC</p>", {"caf\u00e9 \u20ac"}},
      {"<meta charset=\"iso-8859-1\"><p>caf\xE9</p>", {"caf\u00e9"}},
      {"<p>&amp; &lt;b&gt; &eacute;</p>", {"& <b> \u00e9"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(webDocumentFromHTML(c.html, "https://x.example/")), c.blocks) << c.html;

  // h2 maps to a Heading block with level 2; blockquote maps to a Quote block.
  auto headings = webDocumentFromHTML("<h2>Sub</h2><blockquote>q</blockquote>", "https://x.example/");
  ASSERT_EQ(headings.blocks.size(), 2u);
  EXPECT_EQ(headings.blocks[0].kind, WebBlock::Kind::Heading);
  EXPECT_EQ(headings.blocks[0].level, 2);
  EXPECT_EQ(headings.blocks[1].kind, WebBlock::Kind::Quote);

  // Links keep their unresolvable or script targets as they are; the view decides about them.
  auto links =
      webDocumentFromHTML("<p><a href=\"javascript:x()\">run</a> <a>no target</a> <a href=\" rel.html \">rel</a></p>",
                          "https://x.example/dir/page.html");
  ASSERT_EQ(links.blocks.size(), 1u);
  // In "run no target rel", run spans 0 to 3. The anchor without href makes no link, and "
  // rel.html " is trimmed and resolved against the page's directory, giving 14 to 17.
  EXPECT_EQ(links.blocks[0].links,
            (std::vector<WebLink>{{0, 3, "javascript:x()"}, {14, 17, "https://x.example/dir/rel.html"}}));
}

// Three inputs each strain one bound: nesting a hundred thousand levels deep, twenty thousand
// links, and a single 3 MiB run of text. Every result must stay within the text, block and link
// limits while keeping valid UTF-8 and link ranges inside their block's text.
TEST(HtmlText, HugeOrHostileMarkupStaysWithinItsBounds) {
  HtmlLimits limits;
  limits.maxTextBytes = 10000;
  limits.maxBlocks = 50;
  limits.maxLinks = 5;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><b>";
  deep += "bottom";
  std::string many;
  // Each link text holds a multi-byte character, so cutting at a byte limit must not split one.
  for (int i = 0; i < 20000; ++i) many += "<p><a href=\"/x\">\xE2\x82\xAC link</a></p>";
  std::string wide(3 * 1024 * 1024, 'a');
  for (const std::string* html : {&deep, &many, &wide}) {
    auto doc = webDocumentFromHTML(*html, "https://x.example/", limits);
    std::size_t total = 0, links = 0;
    for (auto& b : doc.blocks) {
      total += b.text.size();
      links += b.links.size();
      EXPECT_TRUE(g_utf8_validate(b.text.data(), static_cast<gssize>(b.text.size()), nullptr));
      // A cut block must not keep a link range that points past its shortened text.
      for (auto& l : b.links) EXPECT_LE(l.end, b.text.size());
    }
    EXPECT_LE(total, limits.maxTextBytes);
    EXPECT_LE(doc.blocks.size(), limits.maxBlocks);
    EXPECT_LE(links, limits.maxLinks);
  }
  // Inputs that are cut are marked truncated; the deep input is not checked here.
  EXPECT_TRUE(webDocumentFromHTML(many, "https://x.example/", limits).truncated);
  EXPECT_TRUE(webDocumentFromHTML(wide, "https://x.example/", limits).truncated);
}

// The parser stops at some nesting depth between 200 and 300 levels, as these cases show, and a
// document cut there must report it. Documents within the limit, even sloppy ones, keep their last
// paragraph.
TEST(HtmlText, MarkupNestedBeyondTheParsersLimitIsReportedCut) {
  auto nested = [](int levels) {
    std::string html = "<html><body>";
    for (int i = 0; i < levels; ++i) html += "<div>";
    html += "<p>bottom</p>";
    for (int i = 0; i < levels; ++i) html += "</div>";
    return html + "<p>after</p></body></html>";
  };
  struct Case {
    const char* name;
    std::string html;
    bool truncated;
  };
  const Case cases[] = {
      {"shallow", nested(10), false},
      {"deep but within the limit", nested(200), false},
      {"sloppy markup", "<p><b>bold<i>both</p></i><p>next", false},
      {"deeper than the limit", nested(300), true},
      {"far deeper", nested(100000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = webDocumentFromHTML(c.html, "https://x.example/", {});
    EXPECT_EQ(doc.truncated, c.truncated);
    if (!c.truncated) {
      ASSERT_FALSE(doc.blocks.empty());
      // The sloppy case has no "after", so its last block must be "next"; a non-empty last block
      // shows the text after the deep part was read.
      EXPECT_EQ(doc.blocks.back().text, c.html.find("after") != std::string::npos ? "after" : "next");
    }
  }
}

TEST(HtmlText, BytesTheDeclaredEncodingForbidsBecomeReplacementCharacters) {
  // The page says UTF-8 but is not: after an ampersand the parser hands a stray byte through.
  const std::string html =
      "<html><head><meta charset=\"utf-8\"><title>Sale</title></head>"
      "<body><h1>Spring &\xa4s</h1><p>ok</p></body></html>";
  // The title and every block must still be valid UTF-8, so the stray byte is replaced, not passed
  // on.
  const auto doc = webDocumentFromHTML(html, "https://x.example/", {});
  ASSERT_FALSE(doc.blocks.empty());
  for (const auto& block : doc.blocks)
    EXPECT_TRUE(g_utf8_validate(block.text.data(), static_cast<gssize>(block.text.size()), nullptr)) << block.text;
  EXPECT_TRUE(g_utf8_validate(doc.title.data(), static_cast<gssize>(doc.title.size()), nullptr)) << doc.title;
}

// Reads up to 60 HTML files from the system's documentation as varied real-world input, and skips
// when there are none.
TEST(HtmlText, ReadsTheHtmlPagesDebianShips) {
  std::size_t pages = 0;
  std::error_code ec;
  // The error_code forms let unreadable directories end or skip the walk instead of throwing.
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec || it->path().extension() != ".html" || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = webDocumentFromHTML(ss.str(), "file://" + it->path().string());
    std::size_t text = 0;
    for (auto& b : doc.blocks) {
      text += b.text.size();
      ASSERT_TRUE(g_utf8_validate(b.text.data(), static_cast<gssize>(b.text.size()), nullptr)) << it->path();
      for (auto& l : b.links) ASSERT_LT(l.begin, l.end) << it->path();
    }
    // A file over 200 bytes is expected to give some text; smaller ones may hold markup only.
    if (ss.str().size() > 200) { EXPECT_GT(text, 0u) << it->path(); }
    if (++pages == 60) break;
  }
  if (pages == 0) GTEST_SKIP() << "no HTML pages under /usr/share/doc";
}

TEST(UrlScheme, IsTheLowerCasePrefixBeforeTheColon) {
  // The scheme is lower-cased and leading whitespace is skipped. It is empty when a slash, a space
  // or a leading digit comes before the colon.
  EXPECT_EQ(urlScheme("HTTPS://x"), "https");
  EXPECT_EQ(urlScheme("  JavaScript:alert(1)"), "javascript");
  EXPECT_EQ(urlScheme("file:///etc"), "file");
  EXPECT_EQ(urlScheme("/relative:path"), "");
  EXPECT_EQ(urlScheme("no scheme"), "");
  EXPECT_EQ(urlScheme("1http:x"), "");
}
