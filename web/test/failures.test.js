import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { assistantFailure, networkFailure } from '../src/pro/assistant/failures.js'
import messages from '../src/pro/i18n/failures.js'

const keyOf = (text, options) => assistantFailure(new Error(text), options).key.replace('assistantErrors.', '')

describe('assistant failures', () => {
  it.each([
    // Texts the host and core give, as they reach the page.
    ['not logged in', 'signIn'],
    ['corehost: product pack rejected: ContextTooLarge (rejected)', 'contextTooLarge'],
    ['product pack rejected: PromptTooLarge', 'promptTooLarge'],
    ['corehost: product pack rejected: InvalidOverlay (rejected)', 'packRejected'],
    ['corehost: core process unreachable: EOF (pending_unknown)', 'stopped'],
    ['corehost: managed completion unconfirmed (pending_unknown, ref pmr-1a2b)', 'unconfirmed'],
    ['corehost: managed transport rejected: InsufficientBalance (rejected)', 'credits'],
    ['corehost: managed transport rejected: AuthExpired (rejected)', 'session'],
    ['corehost: managed transport rejected: Forbidden (rejected)', 'forbidden'],
    ['corehost: managed transport rejected: RateLimited { retry_safe: true } (rejected)', 'rateLimited'],
    ['corehost: managed transport rejected: ServerError { retry_safe: false } (rejected)', 'serverError'],
    ['corehost: managed transport rejected: Disconnected (rejected)', 'disconnected'],
    ['corehost: managed transport rejected: OriginViolation (rejected)', 'origin'],
    ['corehost: managed transport rejected: InvalidRequest (rejected)', 'invalidRequest'],
    ['corehost: managed transport bridge failed (rejected)', 'disconnected'],
    ['corehost: structured output contract violated (rejected)', 'badFormat'],
    ['corehost: invalid provider response (rejected)', 'badFormat'],
    ['AI returned an invalid task preview; try again', 'badFormat'],
    ['AI returned an unexpected number of suggestions', 'badFormat'],
    ['BRIEF_INVALID_RESPONSE', 'badFormat'],
    ['corehost: tool session round limit reached (rejected)', 'rounds'],
    ['corehost: product request budget exceeded (rejected)', 'tooMuch'],
    ['corehost: product generation exceeded output budget (rejected)', 'outputTooLong'],
    ['corehost: domain tool dispatch failed (rejected)', 'toolFailed'],
    ['corehost: invalid product image input (rejected)', 'imageInvalid'],
    ['corehost: auth refresh limit reached (rejected)', 'session'],
    ['corehost: stale scope epoch; late result dropped (rejected)', 'accountChanged'],
    ['account changed', 'accountChanged'],
    ['context deadline exceeded', 'timeout'],
    // The chat's fixed delivery texts.
    ['请求已停止，请先核验执行记录', 'stopped'],
    ['发送前应用已退出，可重试原消息', 'closedBeforeSend'],
    ['执行期间应用已退出，请先核验请求记录', 'closedWhileRunning'],
    ['模型服务拒绝了请求，确认未执行且未扣费，可重试原消息', 'refusedNotCharged'],
    ['登录状态已变化，请重试原消息', 'accountChanged'],
    ['CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息', 'notAccepted'],
    // The hosted service's own texts.
    ['KYV 积分不足，请补充积分后重试', 'credits'],
    ['登录已失效，请重新登录后刷新积分与模型', 'session'],
    ['KYV 托管服务暂不可用，请稍后刷新积分与模型（HTTP 503）', 'serverError'],
    // The model connection.
    ['api key is required', 'keyRequired'],
    ['enter an API key to test a different provider or base URL', 'keyForAddress'],
    ['ai is not configured yet', 'notConfigured'],
    ['unexpected model reply: hello', 'unexpectedReply'],
    // Transport failures, in the backend's words.
    ['获取 KYV 托管服务信息：网络连接失败，请检查网络后重试', 'network'],
    ['连接 KYV 账号服务：连接超时，请检查代理地址及代理服务后重试', 'proxy'],
    ['something nobody planned for', 'generic'],
  ])('%s', (text, key) => {
    expect(keyOf(text)).toBe(key)
  })

  it('names the server of a connection test, and tells plain http elsewhere from a bad address', () => {
    const dead = assistantFailure('corehost: managed completion unconfirmed (pending_unknown, ref pmr-9)', { address: ' http://127.0.0.1:9/v1 ' })
    expect(dead).toMatchObject({ key: 'assistantErrors.unreachable', params: { address: 'http://127.0.0.1:9/v1' } })
    const endpoint = 'invalid endpoint base; use an http(s) origin and path without credentials, query or fragment'
    for (const [address, key] of [
      ['http://192.168.1.20:11434/v1', 'plainHttp'],
      ['http://gpu-box.example:11434/v1', 'plainHttp'],
      ['http://localhost:11434/v1', 'endpoint'],
      ['http://[::1]:8080/v1', 'endpoint'],
      ['https://api.example.com/v1?x=1', 'endpoint'],
      ['http://user:pw@example.com/v1', 'endpoint'],
      ['', 'endpoint'],
    ])
      expect(keyOf(endpoint, { address }), address).toBe(key)
    // What was typed as a user name or password is not repeated.
    expect(assistantFailure(endpoint, { address: 'http://user:pw@example.com/v1' }).params.address).toBe('http://example.com/v1')
    expect(assistantFailure('unexpected model reply: hello there').params.detail).toBe('hello there')
  })

  it('offers the sign-in where an account is what is missing', () => {
    expect(assistantFailure('not logged in').action).toBe('signIn')
    expect(assistantFailure('corehost: managed transport rejected: AuthExpired (rejected)').action).toBe('signIn')
    expect(assistantFailure('api key is required').action).toBe('settings')
    expect(assistantFailure('corehost: product pack rejected: ContextTooLarge (rejected)').action).toBe('')
  })

  it('recognises network failures in both languages and by code', () => {
    for (const text of ['连接 KYV 账号服务：网络连接失败，请检查网络后重试', '云同步：域名解析失败，请检查网络后重试', 'FEEDBACK_NETWORK', 'Failed to fetch'])
      expect(networkFailure(text), text).toBe('network')
    expect(networkFailure('登录续期：连接超时，请检查代理地址及代理服务后重试')).toBe('proxy')
    expect(networkFailure('FEEDBACK_REJECTED: HTTP 500')).toBe('')
  })

  it('has every message in both languages, each with the values it names', () => {
    const en = messages.en.assistantErrors
    const zh = messages.zh.assistantErrors
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort())
    const i18n = createI18n({ legacy: false, locale: 'en', messages })
    for (const key of Object.keys(en)) {
      const names = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
      expect(names(zh[key]), key).toEqual(names(en[key]))
      for (const locale of ['en', 'zh']) {
        i18n.global.locale.value = locale
        const shown = i18n.global.t(`assistantErrors.${key}`, { address: 'http://x.example/v1', detail: 'd' })
        expect(shown, `${locale} ${key}`).not.toMatch(/[{}]|assistantErrors/)
      }
    }
    for (const group of ['updates', 'feedback', 'pro']) expect(Object.keys(messages.zh[group]).sort()).toEqual(Object.keys(messages.en[group]).sort())
  })
})
