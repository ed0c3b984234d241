import { describe, expect, it, vi } from 'vitest'
import { accountError, accountErrorCode } from '../src/pro/account/errors.js'
import { createRefresher, refreshDelay } from '../src/pro/account/refresher.js'
import { fakeClock } from './clock.js'

describe('account errors', () => {
  it.each([
    ['Error: AUTH_INVALID_TOKEN: session gone', 'refresh', 'AUTH_INVALID_TOKEN', 'pro.gateErrorSession', 'pro.gateErrorSessionTitle', 'signIn'],
    ['LOGIN_OPEN_TIMEOUT', 'login', 'LOGIN_OPEN_TIMEOUT', 'pro.gateErrorLoginTimeout', 'pro.gateErrorLoginTitle', 'retry'],
    ['RATE_LIMIT_EXCEEDED slow down', 'logout', 'RATE_LIMIT_EXCEEDED', 'pro.gateErrorRateLimit', 'pro.gateErrorLogoutTitle', 'retry'],
    ['ACCOUNT_ENDPOINT_INVALID: bad', 'login', 'ACCOUNT_ENDPOINT_INVALID', 'pro.gateErrorEndpoint', 'pro.gateErrorEndpointTitle', 'retry'],
    ['SANDBOX_NOT_CONFIGURED', 'portal', 'SANDBOX_NOT_CONFIGURED', 'pro.gateErrorService', 'pro.gateErrorPortalTitle', 'retry'],
    ['dial tcp: connection refused', 'refresh', '', 'pro.gateErrorNetwork', 'pro.gateErrorRefreshTitle', 'retry'],
    ['request Timed Out', '', '', 'pro.gateErrorNetwork', 'pro.gateErrorTitle', 'retry'],
    ['连接 KYV 账号服务：网络连接失败，请检查网络后重试', 'login', '', 'pro.gateErrorNetwork', 'pro.gateErrorLoginTitle', 'retry'],
    ['连接 KYV 账号服务：域名解析失败，请检查网络后重试', 'refresh', '', 'pro.gateErrorNetwork', 'pro.gateErrorRefreshTitle', 'retry'],
    ['连接 KYV 账号服务：连接超时，请检查代理地址及代理服务后重试', 'login', '', 'pro.gateErrorProxy', 'pro.gateErrorLoginTitle', 'retry'],
    ['AUTH_INVALID_TOKENX', 'login', 'AUTH_INVALID_TOKENX', 'pro.gateErrorGeneric', 'pro.gateErrorLoginTitle', 'retry'],
    ['something odd', 'login', '', 'pro.gateErrorGeneric', 'pro.gateErrorLoginTitle', 'retry'],
  ])('"%s" (%s)', (message, op, code, key, title, action) => {
    expect(accountError(new Error(message), op)).toEqual({ code, key, title, action })
  })

  it('prefers a code member and reads plain strings', () => {
    expect(accountErrorCode({ code: 'RATE_LIMITED', message: 'AUTH_INVALID_TOKEN' })).toBe('RATE_LIMITED')
    expect(accountErrorCode('TEST_SITE_ACCESS_REQUIRED')).toBe('TEST_SITE_ACCESS_REQUIRED')
    expect(accountErrorCode('lower_case: x')).toBe('')
  })
})

describe('account refresher', () => {
  function rig({ online = true, visible = true } = {}) {
    const clock = fakeClock(10_000)
    const env = { online: () => online, visible: () => visible, set: (o, v) => ((online = o), (visible = v)) }
    const api = { RefreshAccount: vi.fn(async () => ({})), ResumeBrowserLogin: vi.fn(async () => null) }
    const onResumeFailed = vi.fn()
    const r = createRefresher({ api, env, clock, onResumeFailed })
    return { r, api, clock, env, onResumeFailed }
  }
  const signedIn = { loggedIn: true, userId: 'u-1', deviceId: 'd-1' }

  it('refreshes at once on a new account, then every 5 minutes, longer after failures', async () => {
    const { r, api, clock } = rig()
    r.setAccount(signedIn)
    await clock.advance(0)
    expect(api.RefreshAccount).toHaveBeenCalledTimes(1)
    expect(clock.pending()).toEqual([300_000])
    api.RefreshAccount.mockRejectedValue(new Error('down'))
    const waits = []
    for (let i = 0; i < 6; i++) {
      await clock.advance(clock.pending()[0])
      waits.push(clock.pending()[0] / 1000)
    }
    expect(waits).toEqual([60, 120, 240, 300, 300, 300])
    expect([0, 1, 2, 3, 4, 9].map(refreshDelay)).toEqual([300_000, 60_000, 120_000, 240_000, 300_000, 300_000])
    r.stop()
  })

  it('a new device refreshes at once, but never twice within 2 seconds; a request waits for that too', async () => {
    const { r, api, clock } = rig()
    r.setAccount(signedIn)
    await clock.advance(0)
    r.setAccount({ ...signedIn, deviceId: 'd-2' })
    await clock.advance(0)
    expect(api.RefreshAccount).toHaveBeenCalledTimes(1)
    await clock.advance(2000)
    r.requested()
    await clock.advance(0)
    expect(api.RefreshAccount).toHaveBeenCalledTimes(2)
    r.stop()
  })

  it('waking signed out resumes a browser sign-in; asleep, hidden or offline nothing runs', async () => {
    const { r, api, clock, env, onResumeFailed } = rig()
    r.setAccount({ loggedIn: false })
    r.wake()
    expect(api.ResumeBrowserLogin).toHaveBeenCalledTimes(1)
    api.ResumeBrowserLogin.mockRejectedValueOnce(new Error('network down'))
    r.wake()
    await clock.advance(0)
    expect(onResumeFailed).toHaveBeenCalledTimes(1)

    r.setAccount(signedIn)
    await clock.advance(0)
    env.set(true, false)
    r.sleep()
    expect(clock.pending()).toEqual([])
    r.wake()
    await clock.advance(600_000)
    expect(api.RefreshAccount).toHaveBeenCalledTimes(1)
    env.set(true, true)
    r.wake()
    await clock.advance(0)
    expect(api.RefreshAccount).toHaveBeenCalledTimes(2)
    r.stop()
  })
})
