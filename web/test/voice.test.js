import { describe, expect, it, vi } from 'vitest'
import { fakeClock } from './clock.js'
import { VOICE_LIMIT_MS, appendVoiceText, createVoiceSession, voiceErrorKey } from '../src/pro/voice/session.js'

// A backend whose answers the test releases one by one.
function rig({ text = 'buy oat milk' } = {}) {
  const clock = fakeClock()
  const held = { start: [], finish: [] }
  const calls = []
  const api = {
    start: vi.fn((id, consent) => {
      calls.push(['start', id, consent])
      return new Promise((resolve, reject) => held.start.push({ resolve, reject }))
    }),
    finish: vi.fn((id) => {
      calls.push(['finish', id])
      return new Promise((resolve, reject) => held.finish.push({ resolve: () => resolve(text), reject }))
    }),
    cancel: vi.fn(async (id) => calls.push(['cancel', id])),
  }
  const seen = { texts: [], errors: [], states: [] }
  let n = 0
  const session = createVoiceSession({
    api,
    uuid: () => `id-${++n}`,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    onText: (t) => seen.texts.push(t),
    onError: (k) => seen.errors.push(k),
    onState: (s) => seen.states.push(s),
  })
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve()
  }
  return { clock, held, calls, api, seen, session, settle }
}

describe('voice input', () => {
  it.each([
    ['an empty input', '', 'milk', 'milk'],
    ['an input ending in a space', 'buy ', 'milk', 'buy milk'],
    ['an input ending in a line break', 'buy\n', 'milk', 'buy\nmilk'],
    ['words', 'buy', 'oat milk', 'buy oat milk'],
    ['Chinese', '买', '燕麦奶', '买 燕麦奶'],
  ])('text appended to %s', (_, current, text, out) => {
    expect(appendVoiceText(current, text)).toBe(out)
  })

  it.each([
    ['TODO_VOICE_MICROPHONE', 'voice.microphone'],
    ['Error: TODO_VOICE_EMPTY', 'voice.empty'],
    ['TODO_VOICE_CREDITS', 'voice.credits'],
    ['TODO_VOICE_PENDING', 'voice.pending'],
    ['TODO_VOICE_UNAVAILABLE', 'voice.failed'],
    ['account changed', 'voice.failed'],
  ])('%s shows %s', (code, key) => {
    expect(voiceErrorKey(new Error(code))).toBe(key)
  })

  it('records until the limit, then finishes that capture and hands over the trimmed text', async () => {
    const r = rig({ text: '  buy oat milk \n' })
    r.session.toggle()
    expect(r.calls).toEqual([['start', 'id-1', true]])
    r.held.start[0].resolve()
    await r.settle()
    expect(r.session.state).toBe('recording')
    await r.clock.advance(VOICE_LIMIT_MS - 1)
    expect(r.api.finish).not.toHaveBeenCalled()
    // The clock waits for what the timer starts: the finish, answered here.
    const fired = r.clock.advance(1)
    await r.settle()
    expect(r.calls.at(-1)).toEqual(['finish', 'id-1'])
    r.held.finish[0].resolve()
    await fired
    expect(r.seen.texts).toEqual(['buy oat milk'])
    expect(r.seen.states).toEqual(['starting', 'recording', 'finishing', 'idle'])
  })

  it('the button stops a recording early, and the limit timer does not fire afterwards', async () => {
    const r = rig()
    r.session.toggle()
    r.held.start[0].resolve()
    await r.settle()
    await r.clock.advance(3000)
    r.session.toggle()
    expect(r.api.finish).toHaveBeenCalledTimes(1)
    expect(r.clock.pending()).toEqual([])
    r.held.finish[0].resolve()
    await r.settle()
    expect(r.seen.texts).toEqual(['buy oat milk'])
  })

  it('blank text fails as no speech', async () => {
    const r = rig({ text: '  \n ' })
    r.session.start()
    r.held.start[0].resolve()
    await r.settle()
    r.session.stop()
    r.held.finish[0].resolve()
    await r.settle()
    expect([r.seen.texts, r.seen.errors, r.session.state]).toEqual([[], ['voice.empty'], 'idle'])
  })

  it('Esc while recording cancels that capture; nothing is finished, a new one gets a new id', async () => {
    const r = rig()
    r.session.start()
    r.held.start[0].resolve()
    await r.settle()
    expect(r.session.cancel()).toBe(true)
    expect(r.calls.at(-1)).toEqual(['cancel', 'id-1'])
    await r.clock.advance(VOICE_LIMIT_MS)
    expect(r.api.finish).not.toHaveBeenCalled()
    r.session.start()
    expect(r.calls.at(-1)).toEqual(['start', 'id-2', true])
  })

  it('Esc while starting: the capture that opens afterwards is cancelled, never recorded', async () => {
    const r = rig()
    r.session.start()
    expect(r.session.cancel()).toBe(true)
    expect(r.session.state).toBe('idle')
    expect(r.api.cancel).not.toHaveBeenCalled()
    r.held.start[0].resolve()
    await r.settle()
    expect(r.calls.at(-1)).toEqual(['cancel', 'id-1'])
    expect(r.session.state).toBe('idle')
    expect(r.clock.pending()).toEqual([])
  })

  it('a start that fails after Esc shows nothing; one that fails on its own shows its message', async () => {
    const r = rig()
    r.session.start()
    r.session.cancel()
    r.held.start[0].reject(new Error('TODO_VOICE_MICROPHONE'))
    await r.settle()
    expect(r.seen.errors).toEqual([])
    r.session.start()
    r.held.start[1].reject(new Error('TODO_VOICE_MICROPHONE'))
    await r.settle()
    expect([r.seen.errors, r.session.state]).toEqual([['voice.microphone'], 'idle'])
  })

  it('Esc leaves a transcription alone; another account drops it and cancels the capture', async () => {
    const r = rig()
    r.session.start()
    r.held.start[0].resolve()
    await r.settle()
    r.session.stop()
    expect(r.session.cancel()).toBe(false)
    expect(r.session.state).toBe('finishing')
    expect(r.session.cancel({ finishing: true })).toBe(true)
    expect(r.calls.at(-1)).toEqual(['cancel', 'id-1'])
    r.held.finish[0].resolve()
    await r.settle()
    expect([r.seen.texts, r.seen.errors, r.session.state]).toEqual([[], [], 'idle'])
  })
})
