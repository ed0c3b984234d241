import { describe, expect, it, vi } from 'vitest'
import { attachmentProblem, formProblem, sendFeedback } from '../src/pro/feedback/rules.js'

describe('feedback form', () => {
  const han = (n) => '字'.repeat(n)
  it.each([
    ['hello', '', ''],
    ['  ', '', 'feedback.invalid'],
    [han(3500), '', ''],
    [han(3501), '', 'feedback.invalid'],
    ['😀'.repeat(3500), '', ''],
    ['hi', 'a@b', ''],
    ['hi', ' name@example.com ', ''],
    ['hi', 'Ann <ann@example.com>', 'feedback.invalidEmail'],
    ['hi', 'a@b@c', 'feedback.invalidEmail'],
    ['hi', '@b', 'feedback.invalidEmail'],
    ['hi', 'a@', 'feedback.invalidEmail'],
    ['hi', 'plain', 'feedback.invalidEmail'],
    ['hi', `${'a'.repeat(150)}@${'b'.repeat(9)}`, ''],
    ['hi', `${'a'.repeat(150)}@${'b'.repeat(10)}`, 'feedback.invalid'],
  ])('message of %#, contact "%s"', (message, contact, problem) => {
    expect(formProblem({ message, contact })).toBe(problem)
  })

  it.each([
    [{ type: 'image/png', size: 10_485_760 }, 0, ''],
    [{ type: 'image/png', size: 10_485_761 }, 0, 'feedback.invalidAttachment'],
    [{ type: 'video/mp4', size: 47_185_920 }, 0, ''],
    [{ type: 'video/quicktime', size: 50_000_000 }, 0, 'feedback.invalidAttachment'],
    [{ type: 'image/svg+xml', size: 10 }, 0, 'feedback.invalidAttachment'],
    [{ type: 'image/gif', size: 0 }, 0, 'feedback.invalidAttachment'],
    [{ type: 'image/webp', size: 10 }, 6, 'feedback.tooManyAttachments'],
  ])('attachment %o after %i files', (file, count, problem) => {
    expect(attachmentProblem(file, count)).toBe(problem)
  })
})

describe('sending feedback', () => {
  const file = (name) => ({ name, type: 'image/png', read: vi.fn(async () => btoa(name)), url: '', failed: false })

  it('uploads each file once, in order, then submits the trimmed form with the urls', async () => {
    const api = {
      UploadFeedbackAttachment: vi.fn(async (u) => ({ url: `https://cdn/${u.filename}` })),
      SubmitFeedback: vi
        .fn()
        .mockRejectedValueOnce(new Error('FEEDBACK_NETWORK'))
        .mockRejectedValueOnce(new Error('FEEDBACK_REJECTED: HTTP 500'))
        .mockResolvedValue({ ticketId: 't-9' }),
    }
    const files = [file('a.png'), file('b.png')]
    const form = { category: 'suggestion', message: ' more colours ', contact: ' a@b.c ' }
    expect(await sendFeedback(api, form, files)).toEqual({ error: 'feedback.network' })
    expect(await sendFeedback(api, form, files)).toEqual({ error: 'feedback.failed' })
    expect(await sendFeedback(api, form, files)).toEqual({ ticketId: 't-9' })
    expect(api.UploadFeedbackAttachment.mock.calls.map(([u]) => u)).toEqual([
      { filename: 'a.png', contentType: 'image/png', data: btoa('a.png') },
      { filename: 'b.png', contentType: 'image/png', data: btoa('b.png') },
    ])
    expect(api.SubmitFeedback).toHaveBeenLastCalledWith({
      category: 'suggestion',
      message: 'more colours',
      contact: 'a@b.c',
      attachments: ['https://cdn/a.png', 'https://cdn/b.png'],
    })
  })

  it('stops at a failed upload and marks it; refuses a bad form before any upload; an answer without ticket fails', async () => {
    const api = {
      UploadFeedbackAttachment: vi.fn().mockResolvedValueOnce({ url: 'https://cdn/a' }).mockRejectedValueOnce(new Error('FEEDBACK_ATTACHMENT_NETWORK')),
      SubmitFeedback: vi.fn(async () => ({})),
    }
    const files = [file('a.png'), file('b.png'), file('c.png')]
    expect(await sendFeedback(api, { message: '字'.repeat(3501) }, files)).toEqual({ error: 'feedback.invalid' })
    expect(api.UploadFeedbackAttachment).not.toHaveBeenCalled()
    expect(await sendFeedback(api, { message: 'hi' }, files)).toEqual({ error: 'feedback.attachmentNetwork' })
    expect(files.map((f) => [f.url, f.failed])).toEqual([['https://cdn/a', false], ['', true], ['', false]])
    expect(api.SubmitFeedback).not.toHaveBeenCalled()
    expect(await sendFeedback({ ...api, UploadFeedbackAttachment: async () => ({ url: 'u' }) }, { message: 'hi' }, files)).toEqual({
      error: 'feedback.failed',
    })
    expect(api.SubmitFeedback.mock.calls[0][0].category).toBe('problem')
  })
})
