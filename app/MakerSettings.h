#pragma once
// The maker's names and addresses, in one place: the about box, the support mail and the web
// pages the shell opens take them from here.
namespace tessary::maker {

// The two lines naming the maker under the program's title.
inline constexpr const char* kMakerLine1 = "開発・販売元";
inline constexpr const char* kMakerLine2 = "株式会社コルヴ";

// Contact block: address, building, telephone and fax.
inline constexpr const char* kContactLines[] = {
    "〒100-0000　東京都千代田区丸の内0-0-0",
    "コルヴビル 5F",
    "TEL　03-0000-0000",
    "FAX　03-0000-0001",
};

// The product's web page, the manual page and the support mail address.
inline constexpr const char* kProductPageUrl = "https://www.korv.example/tessary/";
inline constexpr const char* kManualPageUrl = "https://www.korv.example/tessary/manual/";
inline constexpr const char* kSupportMailAddress = "support@korv.example";

}  // namespace tessary::maker
