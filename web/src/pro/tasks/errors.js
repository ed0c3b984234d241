// What a failed preview or adoption shows. `unknown` marks an outcome that may have happened (and
// been charged): the dialog then sends nothing more. `reopen` offers to repeat the adoption with the
// completed parent reopened.
import { errorText } from '../../bridge/transport.js'
import { assistantFailure, knownFailure } from '../assistant/failures.js'

const CREDITS = /402|credit|积分不足|insufficient/i
const UNKNOWN = /pending_unknown|unconfirmed|timeout|deadline/i

// Codes that name their own message, whatever else the text says.
const CODES = [
  ['TODO_AI_PRIVACY_REQUIRED', 'aiPrivacy.required'],
  ['BREAKDOWN_IMAGE_LIMIT', 'breakdownAI.imageLimit'],
  ['BREAKDOWN_CONTEXT_LIMIT', 'breakdownAI.contextLimit'],
  ['CAPTURE_VISION_UNAVAILABLE', 'taskAI.visionUnavailable'],
  ['CAPTURE_IMAGE_INVALID', 'taskAI.imageInvalid'],
]
const ADOPTION = [
  ['SUBTASK_DUPLICATE', 'breakdownAI.duplicate'],
  ['task changed', 'materialAI.changed'],
  ['REOPEN_REQUIRED', 'materialAI.reopenRequired'],
  ['IMAGE_STATE_CONFIRMATION_REQUIRED', 'taskAI.confirmState'],
]

// {key, text, params, action, unknown, reopen}: key "" means the text is shown as it is; action
// "signIn" offers the sign-in.
export function previewFailure(err, { adoption = false } = {}) {
  const text = errorText(err)
  const out = (key, extra = {}) => ({ key, text, params: {}, action: '', unknown: false, reopen: false, ...extra })
  for (const [code, key] of CODES) if (text.includes(code)) return out(key)
  if (CREDITS.test(text)) return out('taskAI.creditsLow')
  if (UNKNOWN.test(text)) return out('taskAI.unknown', { unknown: true })
  if (adoption) for (const [code, key] of ADOPTION) if (text.includes(code)) return out(key, { reopen: code === 'REOPEN_REQUIRED' })
  const f = assistantFailure(text)
  if (knownFailure(f)) return out(f.key, { params: f.params, action: f.action })
  return out(adoption ? 'taskAI.createFailed' : '')
}
