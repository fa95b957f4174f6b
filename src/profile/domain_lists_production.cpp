// The production profile's domain lists: the real services behind each entry. The sizes of the
// groups are fixed (the static checks below); the entries themselves may be revised freely.
#include <iterator>
#include <string_view>

#include "profile/domain_lists.h"

namespace tavrix {

namespace {

// Holds the domain matchers as constant arrays, one per group, and copies them into a single
// DomainLists on the first call of domainLists(). Compile-time checks pin the length of each
// array; makeLists() then joins the first twenty groups, in a fixed order, into the domestic list
// and turns each remaining array into a list of its own. The arrays are independent of each other,
// so a name used for several purposes is written out in each of them and has to be revised in
// each. After that first call the lists are only handed out by const reference.
constexpr std::string_view kYandex[] = {
    "domain:yandex.ru",   "domain:yandex.net",        "domain:yandex.com",        "domain:yandex.by",
    "domain:yandex.kz",   "domain:yandex.uz",         "domain:ya.ru",             "domain:yastatic.net",
    "domain:yandex.cloud", "domain:yandexcloud.net",  "domain:yandex-team.ru",    "domain:yadi.sk",
    "domain:dzen.ru",     "domain:yandex.st",         "domain:webvisor.com",      "domain:yandexadexchange.net",
    "domain:yandexmetrica.com", "domain:adfox.ru",    "domain:auto.ru",           "domain:edadeal.ru",
    "domain:yango.com",
};
// A "domain:" matcher covers the name and its subdomains but no sibling under another top-level
// domain, which is why vk.com, vk.ru, vk.me and vk.cc each need an entry.
constexpr std::string_view kVk[] = {
    "domain:vk.com",        "domain:vk.ru",          "domain:vk.me",          "domain:vk.cc",
    "domain:vkontakte.ru",  "domain:userapi.com",    "domain:vk-cdn.net",     "domain:vkuser.net",
    "domain:vkuservideo.net", "domain:vkuseraudio.net", "domain:vk-portal.net", "domain:vkvideo.ru",
    "domain:vk.link",       "domain:vkpay.io",       "domain:vkplay.ru",      "domain:vkplay.live",
    "domain:vk.company",    "domain:vkcache.com",    "domain:vkmessenger.com", "domain:vkmessenger.app",
    "domain:vkteams.com",   "domain:vk-apps.com",
};
constexpr std::string_view kMailPortal[] = {
    "domain:mail.ru", "domain:imgsmail.ru", "domain:mradx.net", "domain:list.ru", "domain:bk.ru",
};
constexpr std::string_view kOdnoklassniki[] = {
    "domain:ok.ru", "domain:odnoklassniki.ru", "domain:okcdn.ru", "domain:mycdn.me",
};
constexpr std::string_view kOzon[] = {
    "domain:ozon.ru", "domain:ozon.by", "domain:ozon.kz", "domain:ozone.ru",
    "domain:ozonusercontent.com", "domain:ozon.com", "domain:ozon.travel", "domain:ozonbank.ru",
};
constexpr std::string_view kWildberries[] = {
    "domain:wildberries.ru", "domain:wildberries.by", "domain:wildberries.kz", "domain:wildberries.am",
    "domain:wildberries.ge", "domain:wb.ru",          "domain:wbbasket.ru",   "domain:wbstatic.net",
};
constexpr std::string_view kClassifieds[] = {"domain:avito.ru", "domain:avito.st", "domain:youla.ru"};
// banki.ru stands here and again in kMedia. Joining the groups removes no duplicates, so the
// domestic list carries it twice and both count towards the 351 entries.
constexpr std::string_view kBanks[] = {
    "domain:sberbank.ru",   "domain:sber.ru",        "domain:sberbank.com",    "domain:sberdevices.ru",
    "domain:tinkoff.ru",    "domain:tbank.ru",       "domain:tinkoff.com",     "domain:vtb.ru",
    "domain:vtb24.ru",      "domain:alfabank.ru",    "domain:alfabank.com",    "domain:gazprombank.ru",
    "domain:raiffeisen.ru", "domain:rosbank.ru",     "domain:sovcombank.ru",   "domain:open.ru",
    "domain:pochtabank.ru", "domain:mkb.ru",         "domain:psbank.ru",       "domain:rshb.ru",
    "domain:uralsib.ru",    "domain:akbars.ru",      "domain:bspb.ru",         "domain:homecredit.ru",
    "domain:otpbank.ru",    "domain:rencredit.ru",   "domain:unicreditbank.ru", "domain:mtsbank.ru",
    "domain:domrfbank.ru",  "domain:absolutbank.ru", "domain:zenit.ru",        "domain:vbrr.ru",
    "domain:ubrr.ru",       "domain:tochka.com",     "domain:modulbank.ru",    "domain:lockobank.ru",
    "domain:expobank.ru",   "domain:rncb.ru",        "domain:genbank.ru",      "domain:qiwi.com",
    "domain:qiwi.ru",       "domain:yoomoney.ru",    "domain:yookassa.ru",     "domain:nspk.ru",
    "domain:mironline.ru",  "domain:cloudpayments.ru", "domain:robokassa.ru",  "domain:payanyway.ru",
    "domain:webmoney.ru",   "domain:paymaster.ru",   "domain:unitpay.ru",      "domain:rbk.money",
    "domain:cbr.ru",        "domain:moex.com",       "domain:banki.ru",        "domain:sravni.ru",
    "domain:raexpert.ru",   "domain:profinance.ru",
};
// gov.ru already covers the entries below it, such as nalog.gov.ru and duma.gov.ru; they would
// matter on their own if gov.ru were taken out. nalog.ru and rosreestr.ru lie outside gov.ru and
// need their own entries in any case.
constexpr std::string_view kGovernment[] = {
    "domain:gosuslugi.ru", "domain:gov.ru",       "domain:kremlin.ru",     "domain:government.ru",
    "domain:nalog.ru",     "domain:nalog.gov.ru", "domain:mos.ru",         "domain:mvd.ru",
    "domain:sfr.gov.ru",   "domain:pfr.gov.ru",   "domain:fss.ru",         "domain:rosreestr.ru",
    "domain:rosreestr.gov.ru", "domain:fssp.gov.ru", "domain:gibdd.ru",    "domain:zakupki.gov.ru",
    "domain:pochta.ru",    "domain:rkn.gov.ru",   "domain:duma.gov.ru",    "domain:council.gov.ru",
    "domain:customs.gov.ru", "domain:minzdrav.gov.ru", "domain:edu.ru",    "domain:spb.ru",
    "domain:emias.info",
};
constexpr std::string_view kOperators[] = {
    "domain:mts.ru",     "domain:megafon.ru", "domain:beeline.ru", "domain:tele2.ru", "domain:t2.ru",
    "domain:rt.ru",      "domain:rostelecom.ru", "domain:yota.ru", "domain:dom.ru",   "domain:ttk.ru",
    "domain:motivtelecom.ru",
};
constexpr std::string_view kStreaming[] = {
    "domain:kinopoisk.ru",  "domain:ivi.ru",        "domain:ivi.tv",        "domain:okko.tv",
    "domain:wink.ru",       "domain:more.tv",       "domain:start.ru",      "domain:premier.one",
    "domain:kion.ru",       "domain:rutube.ru",     "domain:smotrim.ru",    "domain:1tv.ru",
    "domain:ntv.ru",        "domain:ctc.ru",        "domain:tnt-online.ru", "domain:matchtv.ru",
    "domain:vgtrk.ru",      "domain:amediateka.ru", "domain:zvuk.com",      "domain:music.yandex.ru",
    "domain:boom.ru",       "domain:litres.ru",     "domain:bookmate.ru",   "domain:megogo.ru",
    "domain:tvzavr.ru",     "domain:peers.tv",      "domain:24h.tv",        "domain:kinoteatr.ru",
    "domain:tricolor.tv",   "domain:lime-tv.ru",
};
// The three yandex.ru subdomains at the head are also covered by yandex.ru in kYandex, like
// music.yandex.ru in kStreaming and travel.yandex.ru in kTravel. They still count towards the size
// of their group, so dropping one changes the number checked below.
constexpr std::string_view kRetail[] = {
    "domain:market.yandex.ru", "domain:eda.yandex.ru", "domain:lavka.yandex.ru", "domain:sbermarket.ru",
    "domain:kuper.ru",      "domain:megamarket.ru",  "domain:dns-shop.ru",     "domain:mvideo.ru",
    "domain:eldorado.ru",   "domain:citilink.ru",    "domain:lamoda.ru",       "domain:detmir.ru",
    "domain:leroymerlin.ru", "domain:lemanapro.ru",  "domain:petrovich.ru",    "domain:obi.ru",
    "domain:auchan.ru",     "domain:perekrestok.ru", "domain:5ka.ru",          "domain:magnit.ru",
    "domain:lenta.com",     "domain:metro-cc.ru",    "domain:vkusvill.ru",     "domain:okeydostavka.ru",
    "domain:utkonos.ru",    "domain:samokat.ru",     "domain:delivery-club.ru", "domain:dodopizza.ru",
    "domain:vkusnoitochka.ru", "domain:rostics.ru",  "domain:burgerkingrus.ru", "domain:tanuki.ru",
    "domain:yakitoriya.ru", "domain:apteka.ru",      "domain:eapteka.ru",      "domain:zdravcity.ru",
    "domain:asna.ru",       "domain:366.ru",         "domain:rigla.ru",        "domain:gorzdrav.org",
    "domain:sportmaster.ru", "domain:letu.ru",       "domain:goldapple.ru",    "domain:zolotoe-yabloko.ru",
    "domain:hoff.ru",       "domain:svyaznoy.ru",    "domain:re-store.ru",     "domain:chitai-gorod.ru",
};
constexpr std::string_view kTravel[] = {
    "domain:rzd.ru",       "domain:aeroflot.ru",   "domain:s7.ru",         "domain:pobeda.aero",
    "domain:utair.ru",     "domain:uralairlines.ru", "domain:tutu.ru",     "domain:aviasales.ru",
    "domain:ostrovok.ru",  "domain:travel.yandex.ru", "domain:sutochno.ru", "domain:onetwotrip.com",
    "domain:delimobil.ru", "domain:belkacar.ru",   "domain:citydrive.ru",  "domain:svo.aero",
    "domain:dme.ru",
};
constexpr std::string_view kHosting[] = {
    "domain:reg.ru",      "domain:nic.ru",      "domain:timeweb.com", "domain:timeweb.cloud", "domain:beget.com",
    "domain:selectel.ru", "domain:sprinthost.ru", "domain:firstvds.ru", "domain:ruvds.com",  "domain:hoster.ru",
    "domain:jino.ru",     "domain:masterhost.ru", "domain:cloud.ru",
};
constexpr std::string_view kBusiness[] = {
    "domain:1c.ru",      "domain:1cfresh.com", "domain:kontur.ru", "domain:sbis.ru",   "domain:tensor.ru",
    "domain:moysklad.ru", "domain:bitrix24.ru", "domain:amocrm.ru", "domain:diadoc.ru",
};
constexpr std::string_view kSecurity[] = {
    "domain:kaspersky.ru", "domain:kaspersky.com", "domain:drweb.ru",  "domain:drweb.com",
    "domain:esetnod32.ru", "domain:ptsecurity.com", "domain:cryptopro.ru",
};
// vkplay.com belongs to this group while vkplay.ru and vkplay.live are in kVk; neither group
// covers the other's names.
constexpr std::string_view kGamePublishers[] = {
    "domain:lesta.ru",   "domain:tanki.su",     "domain:mirtankov.su", "domain:korabli.su", "domain:vkplay.com",
    "domain:4game.com",  "domain:astrum-online.ru", "domain:mail.games", "domain:gaijin.net",
};
// Thirteen country and general domains, then two hosts that 2gis.ru and 2gis.com already cover,
// which makes the fifteen.
constexpr std::string_view k2gis[] = {
    "domain:2gis.ru",   "domain:2gis.com",     "domain:2gis.kz",     "domain:2gis.ae",   "domain:2gis.by",
    "domain:2gis.kg",   "domain:2gis.uz",      "domain:2gis.am",     "domain:2gis.az",   "domain:2gis.ge",
    "domain:2gis.cz",   "domain:2gis.cl",      "domain:2gis.it",     "domain:api.2gis.ru", "domain:tile.2gis.com",
};
constexpr std::string_view kCdn[] = {
    "domain:ngenix.net", "domain:cdnvideo.ru", "domain:gcore.com",  "domain:gcdn.co",   "domain:stormwall.pro",
    "domain:ddos-guard.net", "domain:qrator.net", "domain:servicepipe.ru", "domain:edgecenter.ru",
};
constexpr std::string_view kMedia[] = {
    "domain:rbc.ru",      "domain:ria.ru",       "domain:tass.ru",     "domain:lenta.ru",    "domain:gazeta.ru",
    "domain:kommersant.ru", "domain:vedomosti.ru", "domain:iz.ru",     "domain:rg.ru",       "domain:kp.ru",
    "domain:mk.ru",       "domain:aif.ru",       "domain:fontanka.ru", "domain:ngs.ru",      "domain:e1.ru",
    "domain:pikabu.ru",   "domain:habr.com",     "domain:vc.ru",       "domain:dtf.ru",      "domain:sports.ru",
    "domain:championat.com", "domain:hh.ru",     "domain:superjob.ru", "domain:rabota.ru",   "domain:drive2.ru",
    "domain:irecommend.ru", "domain:otzovik.com", "domain:banki.ru",   "domain:cian.ru",
};
constexpr std::string_view kRiot[] = {
    "domain:riotgames.com", "domain:riotcdn.net",  "domain:leagueoflegends.com", "domain:playvalorant.com",
    "domain:pvp.net",       "domain:lolstatic.com", "domain:lolesports.com",     "domain:riotgames.net",
    "domain:rgpub.io",      "domain:playruneterra.com", "domain:teamfighttactics.com",
};
constexpr std::string_view kGameStreaming[] = {"domain:playkey.net", "domain:loudplay.ru", "domain:gfn.ru"};
constexpr std::string_view kRemoteDesktop[] = {
    "domain:anydesk.com",  "domain:teamviewer.com", "domain:rustdesk.com", "domain:radmin.com",
    "domain:radmin.ru",    "domain:splashtop.com",  "domain:nomachine.com", "domain:realvnc.com",
    "domain:tightvnc.com", "domain:aeroadmin.com",  "domain:litemanager.ru", "domain:aspia.org",
    "domain:rudesktop.ru", "domain:hoptodesk.com",  "domain:moonlight-stream.org",
};

// "full:" matches exactly the given host, whereas "domain:" takes subdomains too. As long as
// domain:parsec.gg is in the same list it also matches the two full: hosts; without it, only these
// two hosts of parsec.gg would remain matched.
constexpr std::string_view kRemoteDesktopService[] = {
    "domain:parsec.app", "domain:parsecusercontent.com", "domain:parsec.gg", "full:stun.parsec.gg",
    "full:relay.parsec.gg",
};
constexpr std::string_view kMultiplayer[] = {
    "domain:photonengine.com", "domain:photonengine.io", "domain:exitgames.com", "domain:exitgamescloud.com",
};
// A subset of kBanks, copied rather than referenced: all ten names are there as well. Replacing a
// bank's domain in one array leaves the other with the old name, so look at both.
constexpr std::string_view kEssentialBanks[] = {
    "domain:sberbank.ru", "domain:sber.ru",   "domain:tinkoff.ru", "domain:tbank.ru",  "domain:vtb.ru",
    "domain:alfabank.ru", "domain:gazprombank.ru", "domain:nspk.ru", "domain:mironline.ru", "domain:yoomoney.ru",
};
constexpr std::string_view kEssentialGovernment[] = {"domain:gosuslugi.ru", "domain:nalog.gov.ru", "domain:mos.ru"};
// Each of these also appears in a domestic group: ozone.ru in kOzon, the two wb names in
// kWildberries, avito.st in kClassifieds and yastatic.net in kYandex.
constexpr std::string_view kEssentialStatic[] = {
    "domain:ozone.ru", "domain:wbbasket.ru", "domain:wbstatic.net", "domain:avito.st", "domain:yastatic.net",
};
// The hosts on akamaized.net, akamaihd.net and edgecastcdn.net are spelled out because those
// parent domains are shared by many customers of the CDN; shortening an entry to its parent would
// match unrelated traffic. steamcontent.com is listed here and not in kSteam, which keeps Steam's
// downloads apart from its community and store.
constexpr std::string_view kGameDownloads[] = {
    "domain:steamcontent.com",      "domain:download.epicgames.com", "domain:epicgames-download1.akamaized.net",
    "domain:download2.epicgames.com", "domain:download3.epicgames.com", "domain:download4.epicgames.com",
    "domain:blzddist1-a.akamaihd.net", "domain:level3.blizzard.com", "domain:blizzard.cdn.edgecastcdn.net",
};
constexpr std::string_view kSteam[] = {
    "domain:steamcommunity.com", "domain:steampowered.com", "domain:store.steampowered.com",
    "domain:steamstatic.com",    "domain:steamusercontent.com", "domain:steamcdn-a.akamaihd.net",
    "domain:steam-chat.com",     "domain:steamgames.com",     "domain:valvesoftware.com",
};
// cdn.discordapp.com is already covered by discordapp.com. kRulesDiscord has the same first six
// entries and leaves this one out, yet still matches the host through the parent.
constexpr std::string_view kDiscord[] = {
    "domain:discord.com", "domain:discord.gg", "domain:discordapp.com", "domain:discordapp.net",
    "domain:discord.media", "domain:discordcdn.com", "domain:cdn.discordapp.com",
};
constexpr std::string_view kTelegram[] = {"domain:telegram.org", "domain:t.me", "domain:telegram.me", "domain:telesco.pe"};

// Counts the array elements at compile time, so adding or removing an entry stops the build until
// the number is changed too, while replacing one passes. Only the amount is checked: a misspelt or
// repeated name goes through. The twenty numbers add up to 351 (21 + 22 + 5 + 4 and so on), a
// total that is also written in the header's comment and produced by the local profile's own
// counts; those two have to be updated by hand.
static_assert(std::size(kYandex) == 21 && std::size(kVk) == 22 && std::size(kMailPortal) == 5 &&
              std::size(kOdnoklassniki) == 4 && std::size(kOzon) == 8 && std::size(kWildberries) == 8 &&
              std::size(kClassifieds) == 3 && std::size(kBanks) == 58 && std::size(kGovernment) == 25 &&
              std::size(kOperators) == 11 && std::size(kStreaming) == 30 && std::size(kRetail) == 48 &&
              std::size(kTravel) == 17 && std::size(kHosting) == 13 && std::size(kBusiness) == 9 &&
              std::size(kSecurity) == 7 && std::size(kGamePublishers) == 9 && std::size(k2gis) == 15 &&
              std::size(kCdn) == 9 && std::size(kMedia) == 29);
static_assert(std::size(kRiot) == 11 && std::size(kGameStreaming) == 3 && std::size(kRemoteDesktop) == 15);
// These arrays become separate lists, so a changed size here affects one field and not the
// domestic total.
static_assert(std::size(kRemoteDesktopService) == 5 && std::size(kMultiplayer) == 4 && std::size(kEssentialBanks) == 10 &&
              std::size(kEssentialGovernment) == 3 && std::size(kEssentialStatic) == 5 && std::size(kGameDownloads) == 9 &&
              std::size(kSteam) == 9 && std::size(kDiscord) == 7 && std::size(kTelegram) == 4);

// The routing presets and the default rule list.
constexpr std::string_view kPresetDomestic[] = {
    "domain:gosuslugi.ru",
    "domain:nalog.gov.ru",
    "domain:sberbank.ru",
    "domain:tbank.ru",
    "domain:wildberries.ru",
};
// Draws on two other arrays: parsec.app is also in kRemoteDesktopService, and the last four names
// are in kRemoteDesktop. parsecgaming.com occurs only here.
constexpr std::string_view kPresetGameStreaming[] = {
    "domain:parsec.app",
    "domain:parsecgaming.com",
    "domain:rustdesk.com",
    "domain:anydesk.com",
    "domain:teamviewer.com",
    "domain:moonlight-stream.org",
};
// Google is matched by selected names, not by google.com: gemini.google.com and
// aistudio.google.com are listed as hosts, so search or mail under google.com is not matched by
// this list. googleapis.com and gstatic.com are much wider, since many Google products load from
// them.
constexpr std::string_view kRulesGoogleAi[] = {
    "domain:googleapis.com",
    "domain:gstatic.com",
    "domain:googleusercontent.com",
    "domain:ggpht.com",
    "domain:gvt1.com",
    "domain:gvt2.com",
    "domain:withgoogle.com",
    "domain:firebaseio.com",
    "domain:firebaseapp.com",
    "domain:web.app",
    "domain:googlesource.com",
    "domain:android.com",
    "domain:gemini.google.com",
    "domain:aistudio.google.com",
    "domain:antigravity.google",
    "domain:claude.ai",
    "domain:chatgpt.com",
    "domain:githubusercontent.com",
    "domain:cursor.sh",
};
constexpr std::string_view kRulesDiscord[] = {
    "domain:discord.com",
    "domain:discord.gg",
    "domain:discordapp.com",
    "domain:discordapp.net",
    "domain:discord.media",
    "domain:discordcdn.com",
};
// The four names of kTelegram plus tdesktop.com, hence 5 here against 4 there.
constexpr std::string_view kRulesTelegram[] = {
    "domain:telegram.org",
    "domain:t.me",
    "domain:telegram.me",
    "domain:telesco.pe",
    "domain:tdesktop.com",
};
// The last five entries serve the account sign-in and reach beyond the game: live.com, for
// instance, also covers outlook.live.com. The ngrok domains are likewise general tunnel addresses,
// so a rule built from this list applies to everything hosted behind them.
constexpr std::string_view kRulesMinecraft[] = {
    "domain:minecraft.net",
    "domain:mojang.com",
    "domain:minecraftservices.com",
    "domain:minecraft-services.net",
    "domain:essential.gg",
    "domain:modrinth.com",
    "domain:curseforge.com",
    "domain:forgecdn.net",
    "domain:minecraftforge.net",
    "domain:neoforged.net",
    "domain:fabricmc.net",
    "domain:quiltmc.org",
    "domain:optifine.net",
    "domain:namemc.com",
    "domain:minecraftskins.com",
    "domain:skinmc.net",
    "domain:tlauncher.org",
    "domain:ely.by",
    "domain:feathermc.com",
    "domain:lunarclient.com",
    "domain:badlion.net",
    "domain:prismlauncher.org",
    "domain:multimc.org",
    "domain:atlauncher.com",
    "domain:technicpack.net",
    "domain:feed-the-beast.com",
    "domain:gdlauncher.com",
    "domain:playit.gg",
    "domain:e4mc.link",
    "domain:ngrok.io",
    "domain:ngrok.com",
    "domain:minehut.com",
    "domain:aternos.org",
    "domain:hypixel.net",
    "domain:planetminecraft.com",
    "domain:curse.com",
    "domain:overwolf.com",
    "domain:labymod.net",
    "domain:mcskins.top",
    "domain:novaskin.me",
    "domain:minecraft-heads.com",
    "domain:mcpedl.com",
    "domain:xboxlive.com",
    "domain:xboxservices.com",
    "domain:live.com",
    "domain:microsoftonline.com",
    "domain:msftauth.net",
};
constexpr std::string_view kRulesRoblox[] = {
    "domain:roblox.com",
    "domain:rbxcdn.com",
    "domain:rbx.com",
    "domain:robloxlabs.com",
    "domain:rbxinfra.com",
    "domain:rbxtrk.com",
    "domain:roblox.cn",
    "domain:robloxcdn.com",
    "domain:roblox.gg",
};
// Overlaps with kSteam in six names but is no subset of it: steamserver.net is only here, while
// store.steampowered.com, steamgames.com and valvesoftware.com are only there. The store is still
// matched, through steampowered.com.
constexpr std::string_view kRulesSteamCommunity[] = {
    "domain:steamcommunity.com",
    "domain:steampowered.com",
    "domain:steamstatic.com",
    "domain:steamusercontent.com",
    "domain:steam-chat.com",
    "domain:steamcdn-a.akamaihd.net",
    "domain:steamserver.net",
};
constexpr std::string_view kRulesSteamDownload[] = {
    "domain:steamcontent.com",
};
// All 22 names also occur in the domestic groups, but this is a narrow selection: yandex.net and
// yandex.com are in it and yandex.ru is not, so a yandex.ru address is not matched by this list
// alone.
constexpr std::string_view kRulesDomestic[] = {
    "domain:yandex.net",
    "domain:yastatic.net",
    "domain:yandex.com",
    "domain:vk.com",
    "domain:vk.me",
    "domain:userapi.com",
    "domain:vkuser.net",
    "domain:mycdn.me",
    "domain:okcdn.ru",
    "domain:mail.ru",
    "domain:imgsmail.ru",
    "domain:ozone.ru",
    "domain:wbbasket.ru",
    "domain:wbstatic.net",
    "domain:avito.st",
    "domain:sber.ru",
    "domain:tinkoff.ru",
    "domain:gosuslugi.ru",
    "domain:2gis.com",
    "domain:kinopoisk.ru",
    "domain:ngenix.net",
    "domain:cdnvideo.ru",
};

// The same length check for the ten arrays of the presets and default rules; each number equals
// the one in the local profile and in the header's field comment.
static_assert(std::size(kPresetDomestic) == 5 &&
              std::size(kPresetGameStreaming) == 6 &&
              std::size(kRulesGoogleAi) == 19 &&
              std::size(kRulesDiscord) == 6 &&
              std::size(kRulesTelegram) == 5 &&
              std::size(kRulesMinecraft) == 47 &&
              std::size(kRulesRoblox) == 9 &&
              std::size(kRulesSteamCommunity) == 7 &&
              std::size(kRulesSteamDownload) == 1 &&
              std::size(kRulesDomestic) == 22);

// Takes the array by reference so that its length N is deduced from the type and no count has to
// be passed along; a plain pointer would not compile. Entries go behind those already in out, in
// array order, which lets makeLists() call it repeatedly on one vector.
template <std::size_t N>
void append(std::vector<std::string>& out, const std::string_view (&entries)[N]) {
  // Each entry becomes a std::string with its own copy of the text. The conversion from
  // string_view is explicit, so emplace_back works where push_back(entry) would not compile.
  for (std::string_view entry : entries) out.emplace_back(entry);
}

// Starts from an empty vector, so the result holds exactly the N entries of the array; used where
// one array makes up a whole field.
template <std::size_t N>
std::vector<std::string> list(const std::string_view (&entries)[N]) {
  std::vector<std::string> out;
  append(out, entries);
  return out;
}

// Pairs each array with its field by hand. The length checks above look at the arrays alone, so a
// group that is not appended, or an array assigned to the wrong field, would still compile; a new
// group needs its array, its check and a line here.
DomainLists makeLists() {
  DomainLists lists;
  // Has to be a reference: with a plain vector the calls below would fill a copy and leave the
  // field empty.
  std::vector<std::string>& domestic = lists.domesticServiceDomains;
  // The call order is the list order promised by the header, and the same as the local profile's
  // stems: kYandex fills indexes 0 to 20, kVk 21 to 42, kMailPortal 43 to 47, and kMedia ends at
  // 350.
  append(domestic, kYandex);
  append(domestic, kVk);
  append(domestic, kMailPortal);
  append(domestic, kOdnoklassniki);
  append(domestic, kOzon);
  append(domestic, kWildberries);
  append(domestic, kClassifieds);
  append(domestic, kBanks);
  append(domestic, kGovernment);
  append(domestic, kOperators);
  append(domestic, kStreaming);
  append(domestic, kRetail);
  append(domestic, kTravel);
  append(domestic, kHosting);
  append(domestic, kBusiness);
  append(domestic, kSecurity);
  append(domestic, kGamePublishers);
  append(domestic, k2gis);
  append(domestic, kCdn);
  append(domestic, kMedia);
  // From here on one array fills one field, so the order of these assignments does not matter.
  lists.riotGamesDomains = list(kRiot);
  lists.gameStreamingDomains = list(kGameStreaming);
  lists.remoteDesktopVendorDomains = list(kRemoteDesktop);
  lists.remoteDesktopServiceDomains = list(kRemoteDesktopService);
  lists.multiplayerNetworkingDomains = list(kMultiplayer);
  lists.essentialBankDomains = list(kEssentialBanks);
  lists.essentialGovernmentDomains = list(kEssentialGovernment);
  lists.essentialStaticHosts = list(kEssentialStatic);
  lists.gameDownloadHosts = list(kGameDownloads);
  lists.steamDomains = list(kSteam);
  lists.discordDomains = list(kDiscord);
  lists.telegramDomains = list(kTelegram);
  // The preset and default-rule fields get their own arrays even where names coincide with the
  // fields above, so either side can change without altering the other.
  lists.presetDomesticServiceDomains = list(kPresetDomestic);
  lists.presetGameStreamingDomains = list(kPresetGameStreaming);
  lists.defaultRulesGoogleAiDomains = list(kRulesGoogleAi);
  lists.defaultRulesDiscordDomains = list(kRulesDiscord);
  lists.defaultRulesTelegramDomains = list(kRulesTelegram);
  lists.defaultRulesMinecraftDomains = list(kRulesMinecraft);
  lists.defaultRulesRobloxDomains = list(kRulesRoblox);
  lists.defaultRulesSteamCommunityDomains = list(kRulesSteamCommunity);
  lists.defaultRulesSteamDownloadDomains = list(kRulesSteamDownload);
  lists.defaultRulesDomesticDomains = list(kRulesDomestic);
  return lists;
}

}  // namespace

// The local profile defines the same function, so linking both files into one program would give a
// duplicate definition. The static is initialised once, even when several threads make the first
// call together, and the returned reference stays valid until static objects are destroyed at
// program exit.
const DomainLists& domainLists() {
  static const DomainLists lists = makeLists();
  return lists;
}

}  // namespace tavrix
