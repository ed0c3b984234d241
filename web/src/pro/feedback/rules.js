// The feedback form's rules, checked before anything is uploaded, and the sending of a form.
import { networkFailure } from '../assistant/failures.js'

export const CATEGORIES = ['problem', 'suggestion', 'other']
export const MAX_MESSAGE = 3500
export const MAX_CONTACT = 160
export const MAX_ATTACHMENTS = 6
export const IMAGE_LIMIT = 10_485_760
export const VIDEO_LIMIT = 47_185_920
const IMAGES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp']
const VIDEOS = ['video/mp4', 'video/webm', 'video/quicktime']

export const codePoints = (text) => [...text].length

// "" when the form may be sent, else the message key of its fault.
export function formProblem({ message, contact }) {
  const m = String(message || '').trim()
  if (m === '' || codePoints(m) > MAX_MESSAGE) return 'feedback.invalid'
  const c = String(contact || '').trim()
  if (c === '') return ''
  if (codePoints(c) > MAX_CONTACT) return 'feedback.invalid'
  const at = c.indexOf('@')
  if (at <= 0 || at !== c.lastIndexOf('@') || at === c.length - 1 || /\s/u.test(c)) return 'feedback.invalidEmail'
  return ''
}

// The size limit of a file's type, or 0 when the type is refused.
export function attachmentLimit(type) {
  if (IMAGES.includes(type)) return IMAGE_LIMIT
  if (VIDEOS.includes(type)) return VIDEO_LIMIT
  return 0
}

// "" when `file` ({type, size}) may join `count` files already chosen, else the message key.
export function attachmentProblem(file, count) {
  if (count >= MAX_ATTACHMENTS) return 'feedback.tooManyAttachments'
  const limit = attachmentLimit(file.type)
  if (!limit || !(file.size > 0) || file.size > limit) return 'feedback.invalidAttachment'
  return ''
}

// Uploads the attachments not uploaded yet, one after the other, then submits. Each attachment is
// {name, type, read(): base64, url, failed}; its url is kept so that a retry does not send it again.
// Answers {ticketId} or {error: message key}.
export async function sendFeedback(api, form, attachments) {
  const problem = formProblem(form)
  if (problem) return { error: problem }
  for (const a of attachments) {
    if (a.url) continue
    try {
      const answer = await api.UploadFeedbackAttachment({ filename: a.name, contentType: a.type, data: await a.read() })
      if (!answer || typeof answer.url !== 'string' || !answer.url) throw new Error('no url')
      a.url = answer.url
      a.failed = false
    } catch (err) {
      a.failed = true
      return { error: networkFailure(err) === 'network' ? 'feedback.attachmentNetwork' : 'feedback.attachmentFailed' }
    }
  }
  let answer
  try {
    answer = await api.SubmitFeedback({
      category: CATEGORIES.includes(form.category) ? form.category : 'problem',
      message: form.message.trim(),
      contact: String(form.contact || '').trim(),
      attachments: attachments.map((a) => a.url),
    })
  } catch (err) {
    return { error: networkFailure(err) === 'network' ? 'feedback.network' : 'feedback.failed' }
  }
  if (!answer || typeof answer.ticketId !== 'string' || !answer.ticketId) return { error: 'feedback.failed' }
  return { ticketId: answer.ticketId }
}
