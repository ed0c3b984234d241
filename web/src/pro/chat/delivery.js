// The chat's delivery states as the panel shows them, what a check of an uncertain message
// answers, the conversation list's day groups and the request journal's rows.
import { assistantFailure } from '../assistant/failures.js'

export const RETRY_STATES = ['not_sent', 'rejected']
const SHOWN_UNKNOWN = ['running', 'queued']

// The state a stored message shows: a queued or running one may have gone either way.
export const shownState = (state) => (SHOWN_UNKNOWN.includes(state) ? 'pending_unknown' : String(state || ''))

// The label key of a delivery state; none for a succeeded (or unrecorded) message.
export const deliveryLabel = (state) => (!state || state === 'succeeded' ? '' : `pro.delivery_${state}`)

// Refusals of a message too large to send: sent again as it is, it would be refused again.
const TOO_LARGE = ['assistantErrors.contextTooLarge', 'assistantErrors.promptTooLarge']

// What a message offers: "retry" resends it, "check" asks for its real state.
export function deliveryAction(state, error = '') {
  if (RETRY_STATES.includes(state)) return error && TOO_LARGE.includes(assistantFailure(error).key) ? '' : 'retry'
  if (state === 'pending_unknown') return 'check'
  return ''
}

// The delivery state a check learned from GetChatSubmission's answer or failure.
export function checkedState(answer, error) {
  if (error !== undefined) return String(error).includes('CHAT_NOT_ACCEPTED') ? 'not_sent' : 'pending_unknown'
  return shownState(answer?.state) || 'pending_unknown'
}

// Conversations whose title holds the search (any case), grouped by their last change into today,
// the 6 days before and older, newest first.
export function historyGroups(conversations, search, now = new Date()) {
  const q = String(search || '').trim().toLowerCase()
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()
  const week = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6).getTime()
  const groups = { today: [], week: [], older: [] }
  const rows = (Array.isArray(conversations) ? conversations : [])
    .filter((c) => c && (!q || String(c.title || '').toLowerCase().includes(q)))
    .map((c) => ({ c, at: Date.parse(c.updatedAt) || 0 }))
    .sort((a, b) => b.at - a.at)
  for (const { c, at } of rows) groups[at >= today ? 'today' : at >= week ? 'week' : 'older'].push(c)
  return ['today', 'week', 'older'].filter((k) => groups[k].length).map((k) => ({ key: k, items: groups[k] }))
}

const UNCONFIRMED = ['dispatched', 'pending_unknown', 'response_received']
const STATES = [
  'prepared', 'dispatched', 'response_received', 'pending_unknown', 'completed', 'succeeded', 'failed', 'denied',
  'rejected', 'settled', 'released', 'postcondition_observed', 'cancelled',
]

// A journal row as the view shows it. A state the hosted service reports that this page does not
// know is shown as it came and can be queried again, as it may still change.
export function journalRow(row) {
  const state = String(row?.state || '')
  const known = STATES.includes(state)
  return {
    reference: String(row?.reference || ''),
    kindKey: row?.kind === 'tool' ? 'pro.requestTool' : 'pro.requestModel',
    stateKey: known ? `pro.requestState_${state}` : state ? 'pro.requestState_other' : 'pro.requestState_unknown',
    state,
    unconfirmed: UNCONFIRMED.includes(state) || (!known && !!state),
    ownKey: row?.authorization === 'byok',
  }
}

const TOOLS = ['list_todos', 'create_todo', 'complete_todo', 'update_todo', 'reopen_todo', 'breakdown_todo', 'summarize_todos']

// The label key of a tool row: what the tool does (or did, or failed to do), in words.
export const toolLabel = (name, status) =>
  `pro.tool.${TOOLS.includes(name) ? name : 'other'}.${['running', 'done', 'error'].includes(status) ? status : 'running'}`
