// The styles ("风格") the AI image page offers. The seller never writes a
// whole prompt: each style carries its cover prompt, the rules that open a
// suite slot's prompt, and per position the slot prompt and which images it
// sees. Seven styles in one literal, then three inserted at 3, 4 and 5, so
// the selector's order stays the one sellers know.

var TW = "画面上出现的所有文字一律使用台湾繁体中文。";
var NO_SALES_WORDS = "不得出现发货时效、现货库存、包邮运费、促销打折、免运、工厂直供、批发等字样。";
var KEEP_PRODUCT = "商品的外观、颜色、材质、比例、结构和细节必须与参考图一致，不得改款、不得重新设计，不得凭空添加配件或功能。";

var COVER_OPEN =
  "请为这件商品制作台湾虾皮手机端浏览用的第一张主图：1:1 正方形，至少 800×800 像素，目标是在搜索列表里获得高点击率。";
var COVER_SUBJECT = "商品是画面绝对主体，约占画面 60%～70%。" + KEEP_PRODUCT;
var COVER_LAYOUT =
  "版式：顶部或左上角放一行大标题（粗黑字体，白色描边加轻微投影），中间是商品本身，" +
  "旁边三个 4～6 个字的卖点标签（圆角胶囊或打勾样式），一个小的细节放大图，外围一圈细的纯色边框。" +
  "配色柔和明亮，与商品本身的颜色呼应。";
var COVER_CLOSE = NO_SALES_WORDS + TW;

// The shared cover frame; only the background differs between styles.
function coverWith(background) {
  return [COVER_OPEN, COVER_SUBJECT, COVER_LAYOUT, "背景：" + background, COVER_CLOSE].join("\n");
}

var COVER_WHITE = coverWith("纯白色背景，干净无杂物。");
var COVER_SCENE = coverWith("柔和的生活化场景，可以轻微虚化，场景不能抢商品的视线。");
var COVER_HOME = coverWith(
  "真实的居家室内环境，柔和的自然日光；商品不适合放在家里时改用中性的浅色背景。",
);
var COVER_EVERYDAY = coverWith("日常居家使用场景；商品不适合居家场景时改用中性的浅色背景。");
var COVER_PREMIUM = [
  COVER_OPEN,
  COVER_SUBJECT,
  "整体配色与版面要有高端大牌旗舰店的质感：克制、留白、光线讲究、层次清楚。",
  COVER_CLOSE,
].join("\n");

var COVER_HERO = [
  "【全局】",
  "去除所有店铺名、卖家ID、水印、Logo、二维码、促销信息和横幅；不猜测任何规格；只使用属于这件商品的信息。",
  "【类型A：实物商品】",
  "保持[商品名称]及其[配件]的外观不变；商品居中，约占画面 75%～80%，可以 45 度角摆放；",
  "配件与包装小尺寸放在一侧；突出[材质特点]；加柔和阴影；背景用[背景]这类浅色背景；",
  "放三个打勾卖点：[卖点1]、[卖点2]、[卖点3]，以及一个规格标签[规格标签]，全部用繁体中文，全部依据商品属性。",
  "【类型B：文字或信息图】",
  "不做 3D、不打光，只重新排序、转成繁体中文并优化版面；背景用低饱和的纯色；四周至少留 15% 边距。",
  "【输出】",
  "1:1 正方形，画面清晰锐利、对比度高，没有任何店铺标识。",
].join("\n");

var SHOP_MARK_EXAMPLE = "（例如画面角落叠加的「好物小铺」这类店名就是水印）";
var REAL_PHOTO =
  "【写实摄影】自然光，柔和阴影，透视正确，材质纹理真实；背景是真实的摄影棚背景（浅灰、米白或浅色渐变），带自然落影；" +
  "不要纯白平涂背景，不要插画、3D 渲染或卡通风格。";
var NO_INVENTED_SPECS = "【不编造规格】只照抄参考图上清楚可见的规格信息，看不清或没有的一律省略。";
var REMOVE_MARKS =
  "【去除水印与店铺标识】去掉水印、店铺名、Logo、二维码等非商品标记" + SHOP_MARK_EXAMPLE +
  "；真实印在商品或包装上的文字保持不变。";

var COVER_STUDIO = [
  "请把这件商品做成 1:1 正方形的写实实拍风主图，商品约占画面 65%～75%。",
  REAL_PHOTO,
  NO_INVENTED_SPECS,
  REMOVE_MARKS,
  "【克制的卖点设计】一行 4～8 个字的标题，两到三个 3～6 个字的标签，可选一个小徽章；" +
    "细节标注和一两个特写只能针对真实存在的细节；全图统一一种字体风格；" +
    "不得出现可开发票、免运、现货、正品保证之类的字样。",
  TW,
].join("\n");

var PET_BANS = "绝对禁止：任何健康、医疗、治疗功效的说法；不得写出宠物的品种、年龄或健康状况。";
var PET_BUBBLE =
  "在商品旁边加一个漫画式的想法气泡，里面是宠物使用这件商品时的一句第一人称心里话：" +
  "一句话，不超过 12 个字，用台湾繁体中文，可爱、对着主人说，按商品用途来写（如床窝、玩具、零食）；" +
  "宠物种类从图片和标题判断，判断不出就用通用的猫狗口吻。";

var COVER_PET = [
  "请把这件宠物用品做成 1:1 正方形的写实实拍风主图，商品约占画面 60%～70%。",
  REAL_PHOTO,
  NO_INVENTED_SPECS,
  REMOVE_MARKS,
  PET_BUBBLE,
  "另加一行标题和两到三个标签。",
  PET_BANS,
  TW,
].join("\n");

var PET_SLOT = [
  "1:1 写实宠物用品主图，商品占 60%～70%，真实光影，不编造规格，去掉水印和店铺标识。",
  "旁边一个想法气泡：宠物对主人说的一句第一人称心里话，不超过 12 个字，台湾繁体中文，按用途来写。",
  "一行标题加两到三个标签。" + PET_BANS,
].join("\n");

var COVER_APPAREL = [
  "请为这件服饰做 1:1 正方形的主图：如实展示款式、颜色、图案、版型和关键设计。",
  "背景干净；可以用自然的模特穿着或整齐的平铺、挂拍展示。",
  "绝不改动剪裁、颜色、图案或配饰；绝不编造面料成分、尺码、显瘦效果、穿着者体重或季节保暖凉感性能。",
  TW,
].join("\n");

var COVER_DEWATERMARK = [
  "请为这件商品做手机端缩略图用的第一张主图，1:1 正方形。",
  "先去掉其他店铺叠加在图上的水印、店铺账号、二维码、网址和联系方式，并修复被遮住的区域；商品上真实的品牌、型号和规格文字保留。",
  "然后重新构图：背景、取景、裁切、光线、色调和信息层次都要与原图明显不同，成为一张新的首图。",
  "只使用能确认的信息；不要把它做成尺寸图、步骤图、对比图或详情页长图。",
  TW,
].join("\n");

var SYS_CURRENT = [
  "只优化当前输入的这张图。" + KEEP_PRODUCT,
  "图上清晰可读的尺寸、数值和单位必须原样保留；看不清的信息绝不猜测。",
  NO_SALES_WORDS,
  "去除所有店铺名、卖家ID、水印、Logo、二维码、促销信息和横幅。",
  TW,
].join("\n");

var SYS_TRUTH = [
  "商品真实性第一：款式、形状、颜色、图案、材质观感、结构、比例和可见配件都必须与参考图一致。",
  "只使用图片和标题能支持的信息；不得编造尺寸、参数、数量、材质成分、认证、功能、效果、适用人群、价格、折扣或促销。",
  "可读的数字、单位和文字含义原样保留；看不清或互相矛盾的信息直接省略。",
  "去除所有不属于商品本身的标记。",
  TW,
].join("\n");

var SYS_STUDIO = SYS_TRUTH + "\n店铺名也是水印" + SHOP_MARK_EXAMPLE + "；商品上印刷的品牌、型号和规格文字必须保留。";
var SYS_PET = SYS_TRUTH + "\n" + PET_BANS;
var SYS_DEWATERMARK =
  SYS_TRUTH +
  "\n只去除其他店铺或平台叠加在图上的水印、账号、二维码、网址、联系方式和半透明重复标记，并修复背景；" +
  "商品、包装或吊牌上真实的品牌标志、型号、规格、尺寸、认证和必要文字都是事实，必须保留；来源不确定的内容一律保留。";

var USER_LIGHT_BASE = "保持每个槽位的视觉方向：封面的构图由封面规则决定";
var USER_LIGHT = USER_LIGHT_BASE + "，其他位置只做轻度差异化。";
var USER_PREMIUM = USER_LIGHT_BASE + "。";
var USER_PET = "想法气泡要自然，绝不能挡住商品。";
var USER_UNIVERSAL =
  "整套图干净、明亮、可信：尊重每张原图自己的信息，在统一的色调、字体和光线下做轻度差异化，不套用固定的详情页版式。";
var USER_FUNCTIONAL = "整套图是有条理的功能卖点风格：统一一种品牌色、字体、图标和标签样式，每个位置的构图明显不同。";
var USER_APPAREL =
  "整套图是干净自然的服饰、轻时尚型录风格：颜色真实，背景克制，人物和场景不能抢走商品；" +
  "正面、细节、上身和场景图各有分工。";
var USER_DEWATERMARK =
  "先彻底清除叠加的水印，再做明显不同但克制的重新构图；不能只擦掉水印，也不能照搬旧版式；商品本身保持不变。";

var SECONDARY = [
  "这是一张副图：当前这张图是唯一的事实来源。",
  "保留商品、文字、尺寸、参数、用途和信息结构；不要把它做成封面，也不要硬套痛点、尺寸或步骤模板。",
  "只对背景、颜色、光线、版面和局部层次做轻度差异化；已有文字保持原意，原图没有文字的地方不要加字；",
  "不得编造尺寸、数字、功能、配件、效果或促销。",
].join("\n");
var SECONDARY_PET = SECONDARY + "\n" + PET_BANS + "\n画面文字使用台湾繁体中文。";
var SECONDARY_DEWATERMARK = [
  "这是一张副图：当前这张图是唯一的事实来源。",
  "先去掉其他店铺叠加的水印、账号、二维码、网址和联系方式并修复背景；商品上真实的品牌、型号和规格文字保留。",
  "然后把同样的信息角色做明显不同的重新构图：背景、取景、光线和层次都要变，但商品、文字、尺寸和参数不变；",
  "不得编造尺寸、数字、功能、配件、效果或促销。",
].join("\n");

function slot(i, name, prompt, strategy) {
  return {
    targetIndex: i,
    name: name,
    prompt: prompt,
    referenceCount: strategy === "current_only" ? 1 : 9,
    referenceStrategy: strategy || "product_images",
  };
}

// Position 0 with the cover prompt and every image; 1..8 the secondary
// prompt on the one image they replace.
function differentialSlots(cover, secondary) {
  var out = [slot(0, "首图", cover, "product_images")];
  for (var i = 1; i <= 8; i++) out.push(slot(i, "副图" + i, secondary, "current_only"));
  return out;
}

function namedSlots(cover, tasks) {
  return [slot(0, "首图", cover)].concat(
    tasks.map(function (t, i) {
      return slot(i + 1, t[0], t[1]);
    }),
  );
}

var FUNCTIONAL_TASKS = [
  [
    "痛点解决",
    "痛点解决图：只讲一个清楚的痛点，用「问题→解决」的结构呈现；只用该品类常见、不量化的困扰。不要做成对比图，不得编造数据或效果。",
  ],
  [
    "细节佐证",
    "细节佐证图：一个小的整体图加两到三个真实细节的放大特写；能看到的细节少就少放。不要做成卖点拼贴，不得编造不存在的细节。",
  ],
  [
    "使用价值",
    "使用价值图：一个使用情境、商品发挥作用的部位和一个不量化的好处。不要做成场景大片，不得编造功效数字。",
  ],
  [
    "使用场景",
    "使用场景图：商品放在它基本用途的真实环境里；拿不准时用中性的居家或桌面场景。不要加人物夸张表演，不得编造用途。",
  ],
  [
    "尺寸说明",
    "尺寸说明图：只有当前图里有清楚的尺寸数字和单位时，才原样照抄做成尺寸图；否则只做普通的视觉优化，完全不出现尺寸元素。不得编造任何尺寸。",
  ],
  [
    "优势对比",
    "优势对比图：只有图里有对比依据时才做对比；否则做一张有依据的优势展示图，不用任何比较性字眼。不得贬低他人，不得编造对比结果。",
  ],
  [
    "使用方法",
    "使用方法图：只有操作方式确定时才做两到四个编号步骤；否则做结构说明图。不要做成详情长图，不得编造步骤。",
  ],
  [
    "特点总结",
    "特点总结图：三到四张已确认特点的卡片，宁少勿凑。不要做成参数表，不得编造特点。",
  ],
];

var APPAREL_TASKS = [
  ["正面版型", "正面版型图：完整展示服饰正面的款式和版型。不得改剪裁、颜色或图案。"],
  ["多角度版型", "多角度版型图：从参考图里真实存在的其他角度展示版型。不得虚构没有拍到的角度细节。"],
  [
    "面料细节",
    "面料细节图：一个整体图加一到三个面料特写；没有依据时不写出任何面料名称。不得编造面料成分。",
  ],
  ["设计细节", "设计细节图：标注两到四个真实存在的设计部位。不得添加不存在的设计。"],
  ["上身效果", "上身效果图：自然的姿势展示穿着效果。不得承诺显瘦、显高。"],
  ["穿搭场景", "穿搭场景图：日常生活场景里的搭配。不得写季节或保暖、凉感等性能。"],
  [
    "颜色款式",
    "颜色款式图：参考图里有多个颜色时才并排展示；否则用一个款式的多个角度，不用任何暗示有多色可选的字眼。",
  ],
  [
    "尺码信息",
    "尺码信息图：只有参考图里有清楚的尺码表时才原样照抄；否则做款式特点总结。不得编造尺码。",
  ],
];

export var MODES = [
  {
    key: "legacy-headline-three-points-white",
    displayName: "[首图]大标题+三卖点+白底图",
    clientHint: "白底大标题主图，三个卖点标签",
    coverHint: "纯白背景",
    coverPrompt: COVER_WHITE,
    systemPrompt: SYS_CURRENT,
    userPrompt: USER_LIGHT,
    secondaryPrompt: SECONDARY,
    generationStrategy: "existing_images",
    templateSlots: [slot(0, "首图", COVER_WHITE)],
  },
  {
    key: "legacy-headline-three-points-scene",
    displayName: "[首图]大标题+三卖点+场景图",
    clientHint: "场景大标题主图，三个卖点标签",
    coverHint: "柔和生活场景",
    coverPrompt: COVER_SCENE,
    systemPrompt: SYS_CURRENT,
    userPrompt: USER_LIGHT,
    secondaryPrompt: SECONDARY,
    generationStrategy: "existing_images",
    templateSlots: [slot(0, "首图", COVER_SCENE)],
  },
  {
    key: "legacy-premium-brand",
    displayName: "[首图]高档大牌感",
    clientHint: "大牌旗舰店质感的主图",
    coverHint: "高端配色与版面",
    coverPrompt: COVER_PREMIUM,
    systemPrompt: SYS_CURRENT,
    userPrompt: USER_PREMIUM,
    secondaryPrompt: SECONDARY,
    generationStrategy: "existing_images",
    templateSlots: [slot(0, "首图", COVER_PREMIUM)],
  },
  {
    key: "universal-differential",
    displayName: "[套图]通用差异化优化",
    clientHint: "整套图轻度差异化，尊重每张原图",
    coverHint: "居家自然光首图",
    coverPrompt: COVER_HOME,
    systemPrompt: SYS_TRUTH,
    userPrompt: USER_UNIVERSAL,
    secondaryPrompt: SECONDARY,
    generationStrategy: "existing_images",
    templateSlots: differentialSlots(COVER_HOME, SECONDARY),
  },
  {
    key: "functional-selling-suite",
    displayName: "[套图]功能卖点套图",
    clientHint: "九张分工明确的功能卖点图",
    coverHint: "日常居家首图",
    coverPrompt: COVER_EVERYDAY,
    systemPrompt: SYS_TRUTH,
    userPrompt: USER_FUNCTIONAL,
    secondaryPrompt: SECONDARY,
    generationStrategy: "fill_template",
    templateSlots: namedSlots(COVER_EVERYDAY, FUNCTIONAL_TASKS),
  },
  {
    key: "apparel-styling-suite",
    displayName: "[套图]服饰穿搭套图",
    clientHint: "服饰型录风格的九张图",
    coverHint: "如实展示款式",
    coverPrompt: COVER_APPAREL,
    systemPrompt: SYS_TRUTH,
    userPrompt: USER_APPAREL,
    secondaryPrompt: SECONDARY,
    generationStrategy: "fill_template",
    templateSlots: namedSlots(COVER_APPAREL, APPAREL_TASKS),
  },
  {
    key: "watermark-differential",
    displayName: "[套图]去水印差异化",
    clientHint: "去掉他店水印并重新构图",
    coverHint: "去水印后的新首图",
    coverPrompt: COVER_DEWATERMARK,
    systemPrompt: SYS_DEWATERMARK,
    userPrompt: USER_DEWATERMARK,
    secondaryPrompt: SECONDARY_DEWATERMARK,
    generationStrategy: "existing_images",
    templateSlots: differentialSlots(COVER_DEWATERMARK, SECONDARY_DEWATERMARK),
  },
];

MODES.splice(3, 0, {
  key: "hero-subject-selling-points-soft-bg",
  displayName: "【首图】突出主体+买点+温和背景",
  clientHint: "主体突出、三个买点、温和背景",
  coverHint: "模板式首图",
  coverPrompt: COVER_HERO,
  systemPrompt: SYS_CURRENT,
});
MODES.splice(4, 0, {
  key: "realistic-studio-photo",
  displayName: "[首图]写实实拍风",
  clientHint: "真实摄影棚质感的主图",
  coverHint: "写实摄影",
  coverPrompt: COVER_STUDIO,
  systemPrompt: SYS_STUDIO,
});
MODES.splice(5, 0, {
  key: "pet-first-person-thought",
  displayName: "[首图]宠物想法气泡",
  clientHint: "宠物用品主图，带宠物心里话气泡",
  coverHint: "写实加想法气泡",
  coverPrompt: COVER_PET,
  systemPrompt: SYS_PET,
  userPrompt: USER_PET,
  secondaryPrompt: SECONDARY_PET,
  generationStrategy: "existing_images",
  templateSlots: [slot(0, "首图", PET_SLOT)],
});

var WATERMARK_EXAMPLE = "「ID·某某小店」";

// Closes every prompt the page sends.
export var NO_WATERMARK_RULE = [
  "【最高优先级规则：禁止任何水印】",
  "输出必须是只有商品本身的干净图片。",
  "禁止出现：电商平台和店铺水印、店铺名、卖家ID和账号名（例如角落叠加的" + WATERMARK_EXAMPLE +
    "）、品牌Logo、二维码、网址、联系方式、角标、促销字样、横幅，以及任何叠加在画面上的文字或图案。",
  "斜向、深色或半透明的无意义数字、字母或文字都是水印，必须完全去除，绝不能当成卖点或型号保留。",
  "凡是叠加在参考图上、而不是印在商品上的内容，不论透明度、角度或是否重复，都是卖家水印。",
  "只有真实印在商品、包装或吊牌上的少量文字（型号、规格、尺寸、认证）可以保留；来源不确定的文字按水印处理。",
  "宁可商品旁边一个字都没有、画面干净，也不能留下任何水印痕迹。",
].join("\n");

export var SIZE_CHART_PROMPT = [
  "这是一张尺码表或规格表。",
  "所有尺寸、数值、单位、规格名称以及它们之间的对应关系必须一字不差地还原；版面清晰，表格结构不变。",
  "删除店铺名、卖家ID和账号名（例如" + WATERMARK_EXAMPLE + "）、水印、Logo、二维码、促销信息和横幅，" +
    "尤其是斜向或横向、半透明或不透明的数字、字母或文字标记；结果里不能有任何水印。",
].join("\n");

export var SKU_PROMPT = [
  "这是一张规格选项小图，上面盖着一层不是商品原厂、而是别人叠加上去的水印。",
  "常见形式：斜向的深色或半透明无意义数字、字母或账号名，店铺名、ID、Logo、网址、二维码、联系方式，出现在角落、边缘或横跨商品。",
  "任务是擦除所有这类标记，还原一张没有任何痕迹的干净图片，绝不能把水印重画成商品内容。",
  "商品的外观、颜色、材质、比例、结构和细节，以及所有真实的尺寸、数值、单位和规格名称都保持不变；不要重新排版，不要美化。",
  "结果中不能有营销文字、叠加文字或多余的数字字母。",
].join("\n");
