'use strict';
// Reading what the extension and the marketplace pages say: the outcome of a
// collect press from the toast, and the anti-bot texts that pause a run.

const OUTCOME = Object.freeze({ SUCCESS: 'success', FAILED: 'failed', UNPAIRED: 'unpaired' });
// Collected, but with a finding the seller should look at: still collected.
const SUCCESS_PREFIXES = ['✅', '已采集，请核对：'];
// What the extension shows when it holds no valid login for the backend.
const UNPAIRED_WORDS = ['未登录或登录已失效', '尚未配对', '请先登录'];
const UNPAIRED_REASON = '插件未配对：请在专用 Chrome 的插件弹窗里用配对码配置';

function judgeToast(text) {
  const t = String(text || '').trim();
  if (SUCCESS_PREFIXES.some((p) => t.startsWith(p))) return OUTCOME.SUCCESS;
  if (UNPAIRED_WORDS.some((w) => t.includes(w))) return OUTCOME.UNPAIRED;
  return OUTCOME.FAILED;
}

// The marketplace's anti-bot texts, tried in order; the first hit names the
// reason. productOnly rules would fire on words left in list tiles.
const RISK_RULES = [
  { reason: '验证码', re: /驗證碼|验证码|完成驗證|完成验证|captcha/i },
  { reason: '滑块', re: /滑塊|滑块|拖[動动][\s\S]{0,8}?(驗證|验证)/ },
  { reason: '访问频繁', re: /訪問過於頻繁|访问过于频繁/ },
  { reason: '账号风控(前往APP查看价格)', re: /前往\s*APP\s*查看\s*(商品)?\s*[價价]格/i },
  {
    reason: '请在App打开商品',
    re: /[請请]在\s*App\s*打[開开]|(前往|去)\s*App\s*打[開开]|打[開开]\s*拼多多\s*App|在\s*App\s*[內内]\s*打[開开]/i,
  },
  { reason: '未登录', re: /[請请]先登入|请先登录|請先登錄|登入後查看|登录后查看/ },
  { reason: '系统繁忙', re: /系統繁忙|系统繁忙|請稍後再試|请稍后再试/, productOnly: true },
  { reason: '商品已售罄(风控)', re: /商品\s*已\s*售罄[\s，,。:：-]*(推荐|推薦)以下相似商品/, productOnly: true },
];
const RISK_TEXT_CHARS = 120000;

// The reason of the first rule the text matches, else ''.
function classifyRiskText(text, { productPage = false } = {}) {
  const t = String(text || '').slice(0, RISK_TEXT_CHARS);
  for (const r of RISK_RULES) {
    if (r.productOnly && !productPage) continue;
    if (r.re.test(t)) return r.reason;
  }
  return '';
}

module.exports = { OUTCOME, judgeToast, classifyRiskText, UNPAIRED_REASON };
