// What the update panel and notice show for a state of the updater.

const NOTICE_STAGES = ['checking', 'available', 'downloading', 'verifying', 'ready', 'installing', 'installed', 'failed', 'cancelled']

// Whether the notice shows at all: a latest version other than the dismissed one, in a stage
// worth telling.
export function noticeShown(state, dismissed) {
  return !!state.latestVersion && state.latestVersion !== dismissed && NOTICE_STAGES.includes(state.stage)
}

// Sizes in powers of 1000.
export function formatSize(bytes) {
  const n = Math.max(0, Number(bytes) || 0)
  if (n < 1000) return `${n} B`
  const units = ['KB', 'MB', 'GB']
  let v = n
  let i = -1
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000
    i++
  }
  return `${v.toFixed(1)} ${units[i]}`
}

export function progressPercent(state) {
  if (state.stage === 'verifying') return 100
  if (!(state.totalBytes > 0)) return 0
  return Math.min(100, Math.floor((state.receivedBytes / state.totalBytes) * 100))
}

export function installLabel(installMode) {
  if (installMode === 'manual') return 'updates.openFolder'
  if (installMode === 'installer') return 'updates.startInstaller'
  return 'updates.install'
}

// What a running download says of itself: retrying, resuming, a mirror (keys, any of them).
export function downloadNotes(state) {
  if (state.stage !== 'downloading') return []
  const notes = []
  if (state.retryAttempt > 0) notes.push('updates.retrying')
  if (state.resuming) notes.push('updates.resuming')
  if (state.downloadSource === 'mirror') notes.push('updates.mirror')
  return notes
}

// The codes of a failed check (as opposed to a failed download or installation).
const CHECK_CODES = ['check_failed', 'check_timeout', 'check_interrupted', 'authorization_required', 'invalid_metadata', 'environment_mismatch']

// The key of the stage's label: a failed check says that only the check failed.
export function stageKey(state) {
  if (state.stage === 'failed' && CHECK_CODES.includes(state.errorCode)) return 'updates.stage_checkFailed'
  return `updates.stage_${state.stage || 'idle'}`
}

// The key of a failure's text: "updates." and the code when such a message exists.
export function failureKey(code, exists) {
  return code && exists(`updates.${code}`) ? `updates.${code}` : 'updates.failed'
}

// The actions each stage offers.
export function actionsOf(stage) {
  switch (stage) {
    case 'available':
      return ['download', 'check']
    case 'downloading':
    case 'verifying':
      return ['cancel']
    case 'ready':
      return ['install']
    case 'checking':
    case 'installing':
      return []
    default:
      return ['check']
  }
}
