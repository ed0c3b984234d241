// What the page says when the assistant, its host or core, or a service behind them refuses or
// fails: one table from the codes and fixed texts the backend gives (English codes, Chinese user
// texts) to a translated message and what the user can do next. Every view maps through here; the
// raw text stays in the request journal and the program's log.
import { errorText } from '../../bridge/transport.js'

// A transport failure as the backend classifies it (operation, kind and advice in Chinese), or as
// the page's own fetch reports it.
const PROXY = /请检查代理地址及代理服务后重试/
const NETWORK = [
  /请检查网络后重试|网络连接失败|连接超时|域名解析失败|安全连接失败|响应读取失败/,
  /network|failed to fetch|timeout|timed out|connection refused|no such host/i,
]

// "proxy", "network" or "" for a failure text.
export function networkFailure(err) {
  const text = errorText(err)
  if (PROXY.test(text)) return 'proxy'
  return NETWORK.some((re) => re.test(text)) ? 'network' : ''
}

// [code or fixed text, message, action]: the first whose code the failure's text holds wins, so
// the longer codes come before their prefixes. The action is "signIn", "settings" or "".
const TABLE = [
  // The account.
  ['not logged in', 'signIn', 'signIn'],
  ['BRIEF_SIGN_IN_REQUIRED', 'signIn', 'signIn'],
  ['auth refresh limit reached', 'session', 'signIn'],
  ['managed transport rejected: AuthExpired', 'session', 'signIn'],
  ['AUTH_REFRESH_INVALID', 'session', 'signIn'],
  ['登录已失效', 'session', 'signIn'],
  ['登录续期失败', 'session', 'signIn'],
  ['登录状态已变化', 'accountChanged'],
  ['BRIEF_ACCOUNT_CHANGED', 'accountChanged'],
  ['account changed', 'accountChanged'],
  ['stale scope epoch', 'accountChanged'],
  // A turn that ended before its answer.
  ['core process unreachable', 'stopped'],
  ['unknown or closed product session', 'stopped'],
  ['product call cancelled', 'stopped'],
  ['请求已停止，请先核验执行记录', 'stopped'],
  ['消息已停止或已开始执行', 'stopped'],
  ['执行期间应用已退出', 'closedWhileRunning'],
  ['发送前应用已退出', 'closedBeforeSend'],
  ['发送已停止', 'sendStopped'],
  ['CHAT_NOT_ACCEPTED', 'notAccepted'],
  // The model connection.
  ['api key is required', 'keyRequired', 'settings'],
  ['enter an API key to test a different provider or base URL', 'keyForAddress'],
  ['enter an API key to save a different provider or base URL', 'keyForAddress'],
  ['byok transport refuses plain http', 'endpoint'],
  ['invalid endpoint base', 'endpoint'],
  ['select a model API protocol', 'protocol'],
  ['base url and model are required', 'baseUrlModel'],
  ['ai is not configured yet', 'notConfigured', 'settings'],
  ['hosted AI service not available yet', 'hostedUnavailable'],
  ['unexpected model reply', 'unexpectedReply'],
  // The model service's answers.
  ['managed transport rejected: InsufficientBalance', 'credits'],
  ['积分不足', 'credits'],
  ['managed transport rejected: Forbidden', 'forbidden'],
  ['无权使用托管模型', 'forbidden'],
  ['测试站托管模型仅限内部联调', 'forbidden'],
  ['managed transport rejected: RateLimited', 'rateLimited'],
  ['请求过于频繁', 'rateLimited'],
  ['managed transport rejected: ServerError', 'serverError'],
  ['托管服务暂不可用', 'serverError'],
  ['托管服务响应异常', 'serverError'],
  ['managed transport rejected: Disconnected', 'unreachable'],
  ['managed transport bridge failed', 'unreachable'],
  ['managed transport rejected: OriginViolation', 'origin'],
  ['managed transport rejected: InvalidRequest', 'invalidRequest'],
  ['模型接口不接受请求参数', 'paramsRefused'],
  ['模型服务拒绝了请求', 'refusedNotCharged'],
  ['managed completion unconfirmed', 'unreachable'],
  ['outcome pending unknown', 'unconfirmed'],
  ['模型结果尚未确认', 'unconfirmed'],
  ['context deadline exceeded', 'timeout'],
  // What was asked, and the form of the answer.
  ['product pack rejected: ContextTooLarge', 'contextTooLarge'],
  ['product pack rejected: PromptTooLarge', 'promptTooLarge'],
  ['product pack rejected', 'packRejected'],
  ['product request budget exceeded', 'tooMuch'],
  ['product generation exceeded output budget', 'outputTooLong'],
  ['tool session round limit reached', 'rounds'],
  ['domain tool', 'toolFailed'],
  ['structured output contract violated', 'badFormat'],
  ['invalid provider response', 'badFormat'],
  ['AI returned an invalid task preview', 'badFormat'],
  ['AI returned an unexpected number of suggestions', 'badFormat'],
  ['BRIEF_INVALID_RESPONSE', 'badFormat'],
  ['invalid product image input', 'imageInvalid'],
]

// Plain http is allowed to this computer only.
function plainHttpElsewhere(address) {
  let url
  try {
    url = new URL(String(address || '').trim())
  } catch {
    return false
  }
  if (url.protocol !== 'http:' || url.username || url.password || url.search || url.hash) return false
  const host = url.hostname.replace(/^\[|\]$/g, '').toLowerCase()
  return !(host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host))
}

// {code, key, params, action} for a failure. `address` is the model server's base URL where one
// was given (the connection form): a failed connection then names it. Without an address, an
// unconfirmed or broken-off request says so instead of naming a server.
export function assistantFailure(err, { address = '' } = {}) {
  const text = errorText(err)
  // A user name or password typed into the address is not repeated on the screen.
  const params = { address: String(address || '').trim().replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/@]*@/i, '$1'), detail: text }
  const out = (code, key, action = '') => ({ code, key: `assistantErrors.${key}`, params, action })
  for (const [code, key, action] of TABLE) {
    if (!text.includes(code)) continue
    if (key === 'endpoint' && plainHttpElsewhere(address)) return out(code, 'plainHttp')
    if (key === 'unreachable' && !params.address) return out(code, code.includes('unconfirmed') ? 'unconfirmed' : 'disconnected')
    if (key === 'unexpectedReply') params.detail = text.slice(text.indexOf(code) + code.length).replace(/^:\s*/, '')
    return out(code, key, action)
  }
  const network = networkFailure(text)
  if (network) return out(network, network)
  return out('', 'generic')
}

// Whether a mapped failure is one of the table's, rather than shown with its raw text.
export const knownFailure = (failure) => failure.key !== 'assistantErrors.generic'
