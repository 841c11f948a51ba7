#include "common/auth/top_level_domains.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorva::common::auth {
namespace {

constexpr std::string_view kGeneric =
    // The original and sponsored generic domains.
    "com org net edu gov mil int arpa info biz name pro aero asia cat coop jobs mobi museum post "
    "tel travel xxx "
    // Widely used newer generic domains.
    "app dev page web site online store shop tech cloud blog xyz top club live life world today "
    "news email link click digital network systems solutions services software studio design "
    "agency media group company global space fun icu vip work zone one team tools run host "
    "website wiki codes center city art build chat co community consulting dashboard data "
    "engineering expert foundation games guru health inc institute ltd llc market moe ninja plus "
    "pub rocks sbs social support systems tax technology university ventures wtf academy bio "
    "capital care cash finance financial money pay security fyi how new "
    // Country-code domains.
    "ac ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bm bn bo bq "
    "br bs bt bv bw by bz ca cc cd cf cg ch ci ck cl cm cn cr cu cv cw cx cy cz de dj dk dm do "
    "dz ec ee eg er es et eu fi fj fk fm fo fr ga gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu "
    "gw gy hk hm hn hr ht hu id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr "
    "kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mg mh mk ml mm mn mo mp mq mr ms mt "
    "mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn pr ps "
    "pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st su sv sx sy "
    "sz tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug uk us uy uz va vc ve vg vi vn vu "
    "wf ws ye yt za zm zw";

// Built once, then read without locks.
const std::vector<std::string_view>& table() {
  static const std::vector<std::string_view> kTable = [] {
    std::vector<std::string_view> names;
    std::string_view rest = kGeneric;
    while (!rest.empty()) {
      size_t blank = rest.find(' ');
      std::string_view name = rest.substr(0, blank);
      if (!name.empty()) names.push_back(name);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }();
  return kTable;
}

}  // namespace

bool is_registered_top_level_domain(std::string_view label) {
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto& names = table();
  return std::binary_search(names.begin(), names.end(), std::string_view(lower));
}

}  // namespace quorva::common::auth
