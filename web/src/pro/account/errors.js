// Account errors (sign-in, refresh, sign-out, account centre) as the page shows them: a message key
// under "pro.", a title and what the user can do next.
import { networkFailure } from '../assistant/failures.js'

const KNOWN = {
  LOGIN_OPEN_TIMEOUT: { key: 'gateErrorLoginTimeout' },
  TEST_SITE_ACCESS_REQUIRED: { key: 'gateErrorTestAccess' },
  TEST_SITE_ACCESS_UNAVAILABLE: { key: 'gateErrorTestAccess' },
  ACCOUNT_SESSION_STORAGE_FAILED: { key: 'gateErrorSessionStorage' },
  DEPENDENCY_NOT_READY: { key: 'gateErrorService' },
  GATEWAY_PAYLOAD_INVALID: { key: 'gateErrorService' },
  SANDBOX_NOT_CONFIGURED: { key: 'gateErrorService' },
  ACCOUNT_ENDPOINT_INVALID: { key: 'gateErrorEndpoint', title: 'gateErrorEndpointTitle' },
  AUTH_INVALID_TOKEN: { key: 'gateErrorSession', title: 'gateErrorSessionTitle', action: 'signIn' },
  RATE_LIMITED: { key: 'gateErrorRateLimit' },
  RATE_LIMIT_EXCEEDED: { key: 'gateErrorRateLimit' },
}

const TITLES = {
  login: 'gateErrorLoginTitle',
  refresh: 'gateErrorRefreshTitle',
  logout: 'gateErrorLogoutTitle',
  portal: 'gateErrorPortalTitle',
}

function messageOf(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  return ''
}

// The error's code: its `code` member, else the leading upper-case word of its text (after an
// optional "Error:"), followed by ":", white space or the end.
export function accountErrorCode(err) {
  if (err && typeof err === 'object' && typeof err.code === 'string' && err.code) return err.code
  const m = /^\s*(?:Error:\s*)?([A-Z][A-Z0-9_]*)(?=:|\s|$)/.exec(messageOf(err))
  return m ? m[1] : ''
}

// {code, key, title, action} with keys under "pro."; action is "retry" or "signIn".
export function accountError(err, operation = '') {
  const code = accountErrorCode(err)
  const known = KNOWN[code]
  const network = known ? '' : networkFailure(messageOf(err))
  const key = known ? known.key : network === 'proxy' ? 'gateErrorProxy' : network ? 'gateErrorNetwork' : 'gateErrorGeneric'
  const title = known?.title || TITLES[operation] || 'gateErrorTitle'
  return { code, key: `pro.${key}`, title: `pro.${title}`, action: known?.action || 'retry' }
}
