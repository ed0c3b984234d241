// Task drafts as the preview dialogs show, edit and send them. Lengths count code points, as the
// backend does, so an emoji counts once.
import { TodoDraft } from '../../bridge/models.js'
import { localDay, localInstant, localClock, localRfc3339, parseInstant } from '../../tasks/dates.js'

export const MAX_CONTENT = 2000
export const codePoints = (text) => [...text].length

// The quick capture's notes: 1 to 2000 code points after trimming.
export function notesProblem(text) {
  const n = codePoints(String(text || '').trim())
  return n === 0 || n > MAX_CONTENT ? 'captureAI.invalidNotes' : ''
}

// An editable copy of a suggestion: the deadline split into a day and an optional "HH:MM".
export function editableDraft(suggestion) {
  const s = suggestion instanceof TodoDraft ? suggestion : new TodoDraft(suggestion)
  const due = parseInstant(s.due)
  return {
    content: s.content,
    day: s.dueDate || (due ? localDay(due) : ''),
    time: due && !s.dueDate ? localClock(due) : '',
    priority: [0, 1, 2].includes(s.priority) ? s.priority : 0,
    sourceState: s.sourceState,
  }
}

// "" when the draft can be sent, else the message key of its problem.
export function draftProblem(d) {
  const n = codePoints(String(d.content || '').trim())
  if (n === 0 || n > MAX_CONTENT) return 'taskAI.invalidDraft'
  if (d.day && d.time && !localInstant(d.day, d.time)) return 'taskAI.invalidDraft'
  if (d.day && !d.time && !/^\d{4}-\d{2}-\d{2}$/.test(d.day)) return 'taskAI.invalidDraft'
  return ''
}

// The draft as the adoption calls read it: a day alone is a date-only deadline, a day with a time
// the instant of that local time. Only the members the backend knows are sent (it reads drafts
// strictly).
export function draftOut(d) {
  const out = { content: String(d.content || '').trim(), dueDate: '', priority: d.priority || 0 }
  if (d.day && d.time) out.due = localRfc3339(localInstant(d.day, d.time))
  else if (d.day) out.dueDate = d.day
  if (d.sourceState) out.sourceState = d.sourceState
  return out
}

// The stored suggestion sent back unchanged (without a parent, which adoption refuses).
export function suggestionOut(s) {
  const out = { content: s.content, dueDate: s.dueDate || '', priority: s.priority || 0 }
  if (s.due) out.due = s.due
  if (s.sourceState) out.sourceState = s.sourceState
  return out
}
