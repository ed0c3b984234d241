// What the sync views show for a sync state: the badge's one text, the usage bar, the notice while
// the server setting cannot be read, and the known error codes.

export const DEFAULT_QUOTA = 1073741824 // 1 GiB, when the state gives none

// The known codes of sync failures, first match wins; other texts are shown as they are.
const ERROR_CODES = [
  [(text) => text.includes('LEGACY_UNLOCK_REQUIRED'), 'pro.syncLegacyUnavailable'],
  [(text) => text.includes('SYNC_ACCOUNT_MISMATCH'), 'pro.syncAccountMismatch'],
  [(text) => text.includes('SYNC_KEY_MISMATCH'), 'pro.syncKeyMismatch'],
  [(text) => text.startsWith('SYNC_RECOVERY_FAILED:'), 'pro.syncRecoveryFailed'],
]

export function syncErrorKey(text) {
  const s = String(text ?? '')
  return ERROR_CODES.find(([match]) => match(s))?.[1] || ''
}

// The text shown for a failed sync call: the mapped message, else the error's own text.
export function syncErrorText(text, t) {
  const key = syncErrorKey(text)
  return key ? t(key) : String(text ?? '')
}

// The badge: shown while sync is on, its settings are unavailable, conflicts exist or an error is
// recorded; its one text by precedence. Answers null when hidden.
export function badgeOf(state) {
  if (!state) return null
  const conflicts = state.conflictCount > 0
  if (!state.enabled && !state.settingsUnavailable && !conflicts && !state.lastError) return null
  if (state.settingsUnavailable) return { key: 'pro.syncBadgeUnavailable', tone: 'warning' }
  if (state.lastError) return { key: 'pro.syncBadgeError', tone: 'danger' }
  if (conflicts) return { key: 'pro.syncBadgeConflicts', tone: 'warning', params: { count: state.conflictCount } }
  if (state.syncing) return { key: 'pro.syncBadgeSyncing', tone: 'info' }
  if (state.pendingOps > 0) return { key: 'pro.syncBadgePending', tone: 'info', params: { count: state.pendingOps } }
  return { key: 'pro.syncBadgeEnabled', tone: 'success' }
}

const UNITS = ['B', 'KB', 'MB', 'GB']

// A size in B, KB, MB or GB (base 1024): whole bytes, else one decimal.
export function formatBytes(bytes) {
  let n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0
  let unit = 0
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024
    unit++
  }
  return unit === 0 ? `${n} B` : `${Number(n.toFixed(1))} ${UNITS[unit]}`
}

// The usage bar: used against the quota (the default quota when none is given), as a percentage
// of 0 to 100.
export function usageOf(state) {
  const used = Math.max(0, state?.usedBytes || 0)
  const quota = state?.quotaBytes > 0 ? state.quotaBytes : DEFAULT_QUOTA
  return { used, quota, percent: Math.min(100, Math.round((used / quota) * 1000) / 10) }
}

// The message of the unavailable notice by the kind of failure.
export function unavailableKey(kind) {
  return ['rate_limit', 'network', 'session', 'service'].includes(kind) ? `pro.syncUnavailable_${kind}` : 'pro.syncUnavailable'
}

// Whole seconds until the retry time, 0 when it has passed or is unreadable.
export function secondsUntil(retryAt, now) {
  const at = Date.parse(retryAt || '')
  if (Number.isNaN(at)) return 0
  return Math.max(0, Math.ceil((at - now) / 1000))
}

// Minutes and two-digit seconds.
export function countdownText(seconds) {
  const s = Math.max(0, Math.floor(seconds))
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}
