// The Shopee side of the driver layer: the shop link from the seller's input
// or the pending collect tasks, the driver's flags, and the saved cookie. The
// starts, status and commands are DriverLayer's (desk/drivers/pdd_driver.h).
#pragma once

#include <string>
#include <vector>

#include "common/json/json.h"

namespace kelo::desk {

inline constexpr const char* kNoShopeeTasks = "没有待采集的虾皮任务（请先在店铺页「采集本页/记录本页」攒任务）";
inline constexpr const char* kNoShopLink = "无法从采集任务推导店铺链接（任务缺少商品链接/店铺ID），请检查任务";
inline constexpr const char* kNotShopeeLink = "店铺链接必须是虾皮链接（shopee.*）";
inline constexpr const char* kEmptyCookie = "请先粘贴虾皮 Cookie";
inline constexpr const char* kNeedShopLink = "必须填虾皮店铺链接";

// A shop page's link cut to "/shop/<id>" with its query kept and no fragment;
// a product page, a non-Shopee link or text that is no URL as it is (trimmed).
std::string normalizeShopUrl(const std::string& text);
// "https://<host as written>/shop/<shopId>" of the first task with both a
// url on a Shopee host and a shopId; "" when none has.
std::string deriveShopUrl(const std::vector<json::Value>& tasks);

// A pacing number in shortest form, with an exponent from 1e+06 up.
std::string shortestNumber(double v);

// The flags of a collection run of "shopee_driver.js".
std::vector<std::string> shopeeCollectFlags(const json::Value& options, const std::string& endpoint,
                                            const std::string& stateDir, const std::string& shop,
                                            const std::string& cloudUrl, const std::string& account);

// The flags of a prepare ("--prepare") or record ("--record") run: the first
// three of a collection run, the mode, the cloud and account, the default
// pacing.
std::vector<std::string> shopeeModeFlags(const std::string& mode, const std::string& endpoint,
                                         const std::string& stateDir, const std::string& shop,
                                         const std::string& cloudUrl, const std::string& account);

}  // namespace kelo::desk
