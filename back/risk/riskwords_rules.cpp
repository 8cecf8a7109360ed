// The 96 merchandise masking rules in order: rows 1 to 58 are the general
// rules, rows 59 to 96 the batch-supply rules. Article and phrase are copied
// verbatim. Read-only data; thread-safe.
#include "back/risk/riskwords_data.h"

namespace kelo::riskdata {
namespace {

// Supplies the source text of the masking rules, which separate a risk word used as a material,
// colour, shape or purpose from the goods it would otherwise name. A row pairs an article pattern,
// which limits the rule to certain products, with a phrase pattern that puts the risk word in
// capture group 1 and its telling context around it. buildTables walks the rows through
// merchandiseRows(), compiles both texts and copies the flag, so a mistake in a pattern surfaces
// there at run time and not when this code is compiled. Row position carries meaning, because the
// compiled list is later split by index.
constexpr bool kOptionOnly = true;
// The two names fill the optionOnly column, so a row shows its scope without a bare true or false.
// The wider scope suits phrases that explain themselves, such as (食品)级 on a cup, where the
// character after the group shows that a grade is meant. Phrases like ^(咖啡)-推荐拍大一码 for slippers
// carry kOptionOnly, since they describe a variant to choose and not the product. Changing a row
// from kOptionOnly to kAnyText widens what it can mask, so check the phrase against ordinary
// descriptions first.
constexpr bool kAnyText = false;

// Keep exactly one capturing group in a phrase and write other groups as (?:...), because group 1
// is the word that gets masked. Raw strings let an escape such as \( stand as it is. Matching is
// case-sensitive, so Latin letters are lower case. Anchors and bounds narrow a rule: in row 89,
// 12#咖啡 fits, while 12345咖啡 does not, as at most four digits may stand between the start and the
// word. The trailing numbers are plain comments; inserting a row means renumbering those after it
// and raising the matching count in riskwords.cpp.
constexpr MerchandiseRow kRows[] = {
    {R"re(净味盒|除味盒)re", R"re((?:去|除|吸附|油)(烟味)(?:除味|净化|$))re", kAnyText},               // 1
    {R"re(沙发填充物|泡沫粒子)re", R"re(填充颗粒(食品)级环保)re", kAnyText},                           // 2
    {R"re(剃须刀头|剃须刀刀头|刮胡刀头)re", R"re((?:剃须刀头内含|剃须专用|刮胡)(刀片))re", kAnyText},  // 3
    {R"re(理发器)re", R"re(机芯[+]?[0-9]+档调节[+]进口(刀片)[+][0-9]+限位器)re", kOptionOnly},         // 4
    {R"re(隔渣|垃圾袋|沥水袋|茶杯|抹布|洗碗巾|免洗短裤|延长扣|密封条)re",
     R"re((?:[0-9]+只|单条|[0-9]+条【?) *(试用装))re", kOptionOnly},  // 5
    {R"re(茶杯|抹布|洗碗巾|免洗短裤|延长扣|密封条)re", R"re((试用装)(?:1包[0-9]+个|【[0-9]+米装】|一条))re",
     kOptionOnly},                                                                               // 6
    {R"re(密封收纳袋|分装袋)re", R"re(斤数是水的容量】如不确定请购买(试用装))re", kOptionOnly},  // 7
    {R"re(冷水壶|储水壶|漱口杯|洗漱杯|鱼虾躲避屋)re", R"re((食品)级)re", kAnyText},              // 8
    {R"re(拖鞋|棉鞋)re", R"re(^(咖啡)-推荐拍大一码)re", kOptionOnly},                            // 9
    {R"re(椅脚套|椅子脚保护套)re", R"re(^(咖啡)-[0-9]+只(?:$|装))re", kOptionOnly},              // 10
    {R"re(门把手套|拉手保护套)re", R"re(^(小鱼)一(?:个|对)装$)re", kOptionOnly},                 // 11
    {R"re(开瓶器|启瓶器)re", R"re((啤酒)(?:开瓶器|瓶$))re", kAnyText},                           // 12
    {R"re(笔记本|便签本)re", R"re((?:^|牛奶|[+])(饼干|巧克力)(?:[+](?:奥利奥|华夫饼|巧克力|饼干))?/共[0-9]+本)re",
     kOptionOnly},                                                           // 13
    {R"re(发卡|边夹)re", R"re(^(?:三孔|旋涡|花朵)(曲奇)$)re", kOptionOnly},  // 14
    {R"re(拖鞋|棉鞋|袖套|手套|表带|发箍|背带|吊裤带|挂绳|缝纫线|桌垫|椅脚套|椅子脚保护套|围裙|修补贴|护臂|袖口|旅行包|行李袋)re",
     R"re((?:颜色(?:分类)?|色号|配色|色系|款色)[:：](咖啡|奶茶|巧克力)$)re", kOptionOnly},  // 15
    {R"re(纸袋|过滤袋|食品级.*手套|乾燥劑|干燥剂)re", R"re((食品)级)re", kAnyText},         // 16
    {R"re(食品袋|干燥剂)re", R"re((食品)茶叶防潮)re", kAnyText},                            // 17
    {R"re(干燥剂)re", R"re((猫粮)狗粮密封罐)re", kAnyText},                                 // 18
    {R"re(冷饮杯|玻璃杯|水杯|马克杯|搅拌勺|开瓶器)re", R"re((果汁|白酒|咖啡)(?:咖啡杯|啤酒杯|牛奶喝水杯|饮品搅拌))re",
     kAnyText},                                                                                                  // 19
    {R"re(搅拌勺)re", R"re((饮品)搅拌)re", kAnyText},                                                            // 20
    {R"re(发光水杯|夜光杯)re", R"re((啤酒)发光水杯)re", kAnyText},                                               // 21
    {R"re(酒瓶套)re", R"re((红酒)酒店餐厅装饰)re", kAnyText},                                                    // 22
    {R"re(玩偶|公仔)re", R"re(桌伴(咖啡)豆)re", kOptionOnly},                                                    // 23
    {R"re(毛毯|靠枕|抱枕)re", R"re(^(咖啡)熊(?:$|[-]普通|[-]加大))re", kOptionOnly},                             // 24
    {R"re(吸湿|熏香炉|香薰炉)re", R"re((咖啡)渣)re", kAnyText},                                                  // 25
    {R"re(收纳盒|置物篮)re", R"re((?:手工|diy)(零食)(?:日系客厅桌面置物篮|编织材料整理))re", kAnyText},          // 26
    {R"re(处方标签|药品标签)re", R"re((口服)药(?:[a-z]款|床号)[0-9]+张)re", kOptionOnly},                        // 27
    {R"re(鼠标垫|摆件|玩偶)re", R"re((?:趣味|仿真)(食品)(?:创意|造型|图案))re", kAnyText},                       // 28
    {R"re(发卡|边夹)re", R"re((饼干)边夹)re", kAnyText},                                                         // 29
    {R"re(发卡|边夹)re", R"re((曲奇)饼干边夹)re", kAnyText},                                                     // 30
    {R"re(身高尺|身高贴纸)re", R"re(【魔法(糖果)(?:$|[-]透明款))re", kOptionOnly},                               // 31
    {R"re(笔记本|便签本)re", R"re((巧克力)香味口袋本)re", kAnyText},                                             // 32
    {R"re(笔记本|便签本)re", R"re(^(巧克力)[+](?:奥利奥|华夫饼)[+](?:饼干|华夫饼)/共[0-9]+本)re", kOptionOnly},  // 33
    {R"re(笔记本|便签本)re", R"re([+](饼干)/共[0-9]+本)re", kOptionOnly},                                        // 34
    {R"re(棉拖鞋|棉鞋|拖鞋)re", R"re((?:灰|深)(咖啡)【防水)re", kOptionOnly},                                    // 35
    {R"re(棉拖鞋|拖鞋)re", R"re(^(咖啡)[+]咖啡【羊角棉拖】)re", kOptionOnly},                                    // 36
    {R"re(手机挂绳|皮头.*挂绳|挂绳三用)re", R"re(【深(咖啡)】)re", kOptionOnly},                                 // 37
    {R"re(计时器)re", R"re([+](蜂蜜)】黄油小熊计时器)re", kOptionOnly},                                          // 38
    {R"re(茶包袋|过滤袋|卤料袋|泡茶袋|手套|锅盖|工作帽|食品袋|收纳袋|锡纸盘|勺|冰格|制冰盒|保鲜盒|储物罐|密封罐|米桶|水杯|沥水袋|备菜盘|蒸蛋碗|干燥剂|饭碗|泡面碗|烤肠锅|饭勺|保温杯|调料罐|搅拌棒)re",
     R"re((食品)(?:级|接触级|接触用|接触安全|接触材质|接触防水|工作帽|袋写字笔|餐饮烘焙))re", kAnyText},      // 39
    {R"re(手套|锡纸盘|锅盖|食品袋|纸袋|干燥剂)re", R"re((?:可接触|可直接接触|适合接触)(食品))re", kAnyText},  // 40
    {R"re(拖鞋|棉鞋|袖套|手套|表带|发箍|裤带|吊裤带|挂绳|缝纫线|桌垫|椅脚套|椅子脚保护套|围裙|修补贴|保暖护臂|袖口|侧边条|行李包|旅行包)re",
     R"re((?:^|颜色[:：]|配色[:：]|款式说明[:：]|[【(]|黑底|深|灰|七彩马卡龙)(咖啡|巧克力|奶茶)(?:棕|丝宽|【一双】|【旅行包】|【母婴级安全】|鹿角|[】)]银扣|[】)]黑扣|（有缝内接袖口）|\(有缝内接袖口\)|高强线|-[0-9]{2}[-/只]|$))re",
     kOptionOnly},  // 41
    {R"re(拖鞋|棉鞋|表带|发箍|挂绳)re",
     R"re((?:【|[+]|^)(咖啡|奶茶)(?:】(?:防风|银扣|黑扣|送极薄)|【羊角棉拖】|鹿角))re", kOptionOnly},  // 42
    {R"re(敲背锤|按摩棒|木锤|敲打锤)re", R"re((鸡翅)木)re", kAnyText},                                 // 43
    {R"re(电池收纳盒|电池盒)re", R"re((啤酒)箱造型)re", kAnyText},                                     // 44
    {R"re(垃圾桶|纸篓)re", R"re((咖啡)(?:杯垃圾桶|垃圾桶))re", kAnyText},                              // 45
    {R"re(毛毯|盖毯|脏衣篮|脏衣篓|收衣篮)re", R"re((腊肠|香肠)(?:小狗|狗))re", kAnyText},              // 46
    {R"re(茶几|收纳|置物篮|水果盘|储粮桶|干燥剂)re",
     R"re((零食|茶叶|猫粮|狗粮)(?:摆放盘|防潮|防虫|文具饰品收纳|杂物收纳|收纳|储存桶|密封罐))re", kAnyText},  // 47
    {R"re(密封收纳袋|储存袋|分装袋)re", R"re((?:约装|可装|容量约为)[0-9]+斤大米/[0-9]+(?:斤|克)猫(狗粮))re",
     kAnyText},  // 48
    {R"re(开瓶器|瓶起子|开盖器|启瓶器)re", R"re((啤酒)(?:起子|瓶起|瓶盖|[+]易拉罐[+]沙拉酱/轻松开瓶))re",
     kAnyText},  // 49
    {R"re(餐饮|咖啡杯|水杯|冷饮杯|搅拌勺|茶匙|茶勺|吸管|酒瓶套|沥水垫|袖套|泡面碗|烤肠锅)re",
     R"re((咖啡|果汁|烈酒|啤酒|奶茶|蜂蜜|方便面|香肠)(?:杯|勺|小勺|锅|碗|店|吧台))re", kAnyText},     // 50
    {R"re(零食.*纸袋|小吃袋|食品包装袋|纸袋.*包装)re", R"re(煎饼果子(肉夹馍)手抓饼袋)re", kAnyText},  // 51
    {R"re(记号笔|标记笔)re", R"re(肉类(生鲜)包装)re", kAnyText},                                      // 52
    {R"re(身高贴纸|身高尺|冰箱贴|晒被垫|棉被夹)re", R"re((糖果)(?:色|随机层色))re", kAnyText},        // 53
    {R"re(玩偶|挂件|计时器|贴纸|扭扭乐|宠物项圈|陶瓷.*下水器|抱枕)re",
     R"re((糖果|蜂蜜|小鱼|咖啡|零食)(?:小熊|黄油小熊计时器|牌/拍下留言刻字|甜心[+]挂绳|豆-约[0-9]+cm|熊-|超市|[-]陶瓷下水器))re",
     kAnyText},                                                                                // 54
    {R"re(标签贴纸|处方标签|药品标签)re", R"re((口服)(?:药标签|[0-9]+张一卷))re", kAnyText},   // 55
    {R"re(刀架|磨刀器|磨刀石)re", R"re((?:刀架放|厨房)(菜刀)(?:剪刀|快速磨刀))re", kAnyText},  // 56
    {R"re(刀架)re", R"re((水果刀)置物架)re", kAnyText},                                        // 57
    {R"re(化妆镜|折叠小镜子)re", R"re(戴(美瞳)眼镜放大)re", kAnyText},                         // 58
    // Batch-supply rules.
    {R"re(杯|水壶|水瓶)re", R"re((威士忌|啤酒|红酒|白酒|果汁|饮品|咖啡)(?:高脚杯|酒杯|杯子?|壶|架))re",
     kAnyText},                                                                       // 59
    {R"re(杯架|水瓶架)re", R"re((奶茶)咖啡架)re", kAnyText},                          // 60
    {R"re(摇摇杯|搅拌杯)re", R"re((蛋白粉)(?:运动水杯|搅拌杯|摇摇杯))re", kAnyText},  // 61
    {R"re(玻璃杯)re", R"re(果(茶饮料)啤酒杯)re", kAnyText},                           // 62
    {R"re(干燥剂|吸湿剂|防潮包)re", R"re((猫粮|狗粮|宠物食品|食品|茶叶)(?:狗粮防潮|防潮|干燥|防霉|谷物米桶))re",
     kAnyText},                                              // 63
    {R"re(干燥剂)re", R"re(宠物(食品)干燥剂)re", kAnyText},  // 64
    {R"re(收纳盒|果篮|果盘|收纳架|床头柜|餐桌罩|干果盘)re",
     R"re((零食|糖果)(?:收纳盒|盒|摆放盘|干果盘|果篮|桌面收纳|柜|化妆品.*整理篮))re", kAnyText},              // 65
    {R"re(保鲜盒|封口夹|吸油纸|漏勺)re", R"re((食品)(?:密封保鲜盒|保鲜夹|吸油膜|不锈钢漏勺))re", kAnyText},   // 66
    {R"re(料罐|密封罐)re", R"re((咖啡)豆加厚收纳瓶)re", kAnyText},                                            // 67
    {R"re(模具|冰格|冰球模)re", R"re((巧克力|饼干)(?:模具|模))re", kAnyText},                                 // 68
    {R"re(硅胶模具)re", R"re((软糖果冻)巧克力模具)re", kAnyText},                                             // 69
    {R"re(模具|冰格)re", R"re((威士忌)(?:透明冰块模具|家用冻冰块))re", kAnyText},                             // 70
    {R"re(饼干模具)re", R"re((曲奇)翻糖水果切模)re", kAnyText},                                               // 71
    {R"re(过滤器|漏斗)re", R"re((葡萄酒白酒)开水过滤器)re", kAnyText},                                        // 72
    {R"re(茶滤|撒粉器)re", R"re((花茶)茶滤)re", kAnyText},                                                    // 73
    {R"re(西餐勺|甜品勺|雪糕勺)re", R"re((咖啡)勺)re", kAnyText},                                             // 74
    {R"re(挤压瓶|分装瓶)re", R"re((鱼食)容器)re", kAnyText},                                                  // 75
    {R"re(宠物用品.*食物铲)re", R"re((猫粮狗粮)宠物用品挖粮)re", kAnyText},                                   // 76
    {R"re(围裙|切片器|凹凸镜)re", R"re((咖啡|奶茶)(?:教育围裙|工作服|店切片器|角布置))re", kAnyText},         // 77
    {R"re(围裙)re", R"re(卖(猪肉)围腰)re", kAnyText},                                                         // 78
    {R"re(按摩|痒痒挠)re", R"re((鸡翅)木)re", kAnyText},                                                      // 79
    {R"re(串珠.*手串|猫眼手串)re", R"re((小鱼)(?:串珠|猫眼手串))re", kAnyText},                               // 80
    {R"re(帆布包|手提包|挂绳|鼠标垫|毛绒玩具)re", R"re((腊肠)狗)re", kOptionOnly},                            // 81
    {R"re(取杯器|掸子|牙刷架)re", R"re((香肠)嘴)re", kOptionOnly},                                            // 82
    {R"re(空顶帽)re", R"re(小(蛋卷)无痕空顶帽)re", kOptionOnly},                                              // 83
    {R"re(串珠|磁吸支架)re", R"re((糖果)(?:珠亚克力|色双面磁吸))re", kAnyText},                               // 84
    {R"re(眼影)re", R"re(玫瑰(奶茶)眼影)re", kAnyText},                                                       // 85
    {R"re(木屋拼图|建筑模型)re", R"re(樱(花茶)[屋馆])re", kAnyText},                                          // 86
    {R"re(钢笔)re", R"re((咖啡)酒红色)re", kAnyText},                                                         // 87
    {R"re(钢笔)re", R"re(磨砂(咖啡)(?:$|-ef尖))re", kOptionOnly},                                             // 88
    {R"re(毛线|编织.*棉线|指甲油)re", R"re(^(?:k[0-9]+苦|[0-9]{1,4}[# ]?)(咖啡)(?:$|-|【))re", kOptionOnly},  // 89
    {R"re(弹力线|串珠绳)re", R"re((咖啡)【[0-9]+米送穿珠钩针)re", kOptionOnly},                               // 90
    {R"re(棉麻布料|餐垫|床边毯|奶瓶|收纳册|菜罩)re",
     R"re((咖啡|巧克力)(?:格【|面/黑底|细条纹床边|棕喂药器|围巾小羊|大号[0-9]+cm-盖))re", kOptionOnly},  // 91
    {R"re(袜子)re", R"re((?:黑色|深灰)[+](咖啡)(?:】|$))re", kOptionOnly},                               // 92
    {R"re(手提包|遮阳帽|通信录|内裤)re", R"re(樱桃(咖啡)(?:[+]|$))re", kOptionOnly},                     // 93
    {R"re(冰箱贴)re", R"re((咖啡)木牌)re", kAnyText},                                                    // 94
    {R"re(号码牌)re", R"re(落车买(奶茶|咖啡) *- *请备注号码)re", kOptionOnly},                           // 95
    {R"re(烘焙.*刨|擦皮器)re", R"re((巧克力)芝士刨刀)re", kAnyText},                                     // 96
};

}  // namespace

// The span takes its length from the array, so a new row is included without a change here; the
// fixed total is enforced by buildTables, which records an error when the number of rows differs.
// The array and the string literals it views have static storage, so the span and the views in its
// rows stay valid for the whole run and callers need not copy them. Rows come out in table order,
// and callers must keep that order, because both the rule numbers in error labels and the split
// after row 58 follow from it.
std::span<const MerchandiseRow> merchandiseRows() { return kRows; }

}  // namespace kelo::riskdata
