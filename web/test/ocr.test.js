import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { OCR_IDLE_MS, prepareOcrWorker, recognizeScreenshot, releaseOcrWorker } from '../src/shots/ocr.js'
import { missingOcrFiles, requiredOcrFiles, workerCoreBuilds } from '../scripts/ocr-assets.mjs'

const IMAGE = 'data:image/png;base64,iVBORw0KGgo='
const gz = new Uint8Array([0x1f, 0x8b, 8, 0])

// A worker that answers each job as `script(action, payload)` says: a value resolves, an Error
// rejects, undefined never answers.
function fakeWorker(script) {
  const made = []
  const create = (url) => {
    const w = {
      url,
      messages: [],
      terminated: false,
      terminate: vi.fn(() => (w.terminated = true)),
      postMessage(msg) {
        w.messages.push(msg)
        const answer = script(msg.action, msg.payload)
        if (answer === undefined) return
        queueMicrotask(() => {
          if (msg.action === 'recognize') w.onmessage({ data: { jobId: msg.jobId, status: 'progress', data: { status: 'recognizing text', progress: 0.5 } } })
          w.onmessage({ data: { jobId: 'other', status: 'resolve', data: null } })
          w.onmessage({ data: { jobId: msg.jobId, status: answer instanceof Error ? 'reject' : 'resolve', data: answer instanceof Error ? answer.message : answer } })
        })
      },
    }
    made.push(w)
    return w
  }
  return { create, made }
}

const okFetch = vi.fn(async () => ({ ok: true, status: 200, arrayBuffer: async () => gz.buffer }))

afterEach(() => {
  releaseOcrWorker()
  vi.useRealTimers()
})

describe('text recognition', () => {
  it('drives the worker with the four jobs and returns the trimmed text', async () => {
    const w = fakeWorker((action) => (action === 'recognize' ? { text: '  Hello 你好\n' } : {}))
    const progress = []
    const text = await recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create, onProgress: (p) => progress.push(p) })
    expect(text).toBe('Hello 你好')
    expect(progress).toEqual([0.5])
    const [worker] = w.made
    expect(worker.url).toBe('/ocr/worker.min.js')
    expect(worker.messages.map((m) => m.action)).toEqual(['load', 'loadLanguage', 'initialize', 'recognize'])
    expect(worker.messages.every((m) => m.workerId === 'kyv' && /^kyv-\d+$/.test(m.jobId))).toBe(true)
    expect(worker.messages[0].payload.options).toMatchObject({ lstmOnly: true, logging: false })
    expect(worker.messages[0].payload.options.corePath).toMatch(/\/ocr$/)
    expect(worker.messages[1].payload.options).toEqual({ cacheMethod: 'none', gzip: true, lstmOnly: true })
    expect(worker.messages[1].payload.langs.map((l) => l.code)).toEqual(['chi_sim', 'eng'])
    expect(worker.messages[2].payload).toEqual({ langs: 'chi_sim+eng', oem: 1 })
    expect(Array.from(worker.messages[3].payload.image.slice(0, 4))).toEqual([0x89, 0x50, 0x4e, 0x47])
    expect(okFetch.mock.calls.map((c) => c[0])).toEqual(['/ocr/chi_sim.traineddata.gz', '/ocr/eng.traineddata.gz'])
    expect(worker.terminated).toBe(false)
  })

  it.each([
    ['a gzipped model, inflated', gzipSync(Buffer.from('model bytes')), 'model bytes'],
    ['a stream that is not gzip, as it came', Buffer.from('not a gzip stream at all'), 'not a gzip stream at all'],
  ])('hands the worker %s', async (_, body, expected) => {
    const w = fakeWorker((action) => (action === 'recognize' ? { text: 'x' } : {}))
    const fetchImpl = async () => ({ ok: true, status: 200, arrayBuffer: async () => new Uint8Array(body).buffer })
    await recognizeScreenshot(IMAGE, { fetch: fetchImpl, createWorker: w.create })
    const langs = w.made[0].messages.find((m) => m.action === 'loadLanguage').payload.langs
    expect(langs.map((l) => new TextDecoder().decode(l.data))).toEqual([expected, expected])
  })

  it('keeps the worker for the next job until released', async () => {
    let n = 0
    const w = fakeWorker((action) => (action === 'recognize' ? { text: `text ${++n}` } : {}))
    const fetchImpl = vi.fn(okFetch)
    expect(await recognizeScreenshot(IMAGE, { fetch: fetchImpl, createWorker: w.create })).toBe('text 1')
    expect(await recognizeScreenshot(IMAGE, { fetch: fetchImpl, createWorker: w.create })).toBe('text 2')
    expect(w.made).toHaveLength(1)
    expect(w.made[0].messages.map((m) => m.action)).toEqual(['load', 'loadLanguage', 'initialize', 'recognize', 'recognize'])
    expect(fetchImpl).toHaveBeenCalledTimes(2)
    releaseOcrWorker()
    expect(w.made[0].terminated).toBe(true)
    expect(await recognizeScreenshot(IMAGE, { fetch: fetchImpl, createWorker: w.create })).toBe('text 3')
    expect(w.made).toHaveLength(2)
  })

  it('keeps a worker the page made itself', async () => {
    const w = fakeWorker((action) => (action === 'recognize' ? { text: 'x' } : {}))
    vi.stubGlobal('Worker', function Worker(url) {
      return w.create(url)
    })
    try {
      await recognizeScreenshot(IMAGE, { fetch: okFetch })
      await recognizeScreenshot(IMAGE, { fetch: okFetch })
      expect(w.made).toHaveLength(1)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('prepares the worker ahead: the first recognition only recognises, and the prepared worker idles out', async () => {
    vi.useFakeTimers()
    let n = 0
    const w = fakeWorker((action) => (action === 'recognize' ? { text: `text ${++n}` } : {}))
    const fetchImpl = vi.fn(okFetch)
    const prepared = prepareOcrWorker({ fetch: fetchImpl, createWorker: w.create })
    await vi.advanceTimersByTimeAsync(0)
    expect(await prepared).toBe(true)
    expect(w.made).toHaveLength(1)
    expect(w.made[0].messages.map((m) => m.action)).toEqual(['load', 'loadLanguage', 'initialize'])
    const job = recognizeScreenshot(IMAGE, { fetch: fetchImpl, createWorker: w.create })
    await vi.advanceTimersByTimeAsync(0)
    expect(await job).toBe('text 1')
    expect(w.made).toHaveLength(1)
    expect(w.made[0].messages.map((m) => m.action)).toEqual(['load', 'loadLanguage', 'initialize', 'recognize'])
    expect(fetchImpl).toHaveBeenCalledTimes(2)
    // Prepared and never used: ended after the same idle time.
    releaseOcrWorker()
    await prepareOcrWorker({ fetch: fetchImpl, createWorker: w.create })
    await vi.advanceTimersByTimeAsync(OCR_IDLE_MS - 1)
    expect(w.made[1].terminated).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(w.made[1].terminated).toBe(true)
  })

  it('ends a worker still being prepared when its signal aborts (the page is left), and recognises after', async () => {
    const w = fakeWorker((action) => (action === 'initialize' ? undefined : action === 'recognize' ? { text: 'x' } : {}))
    const abort = new AbortController()
    const prepared = prepareOcrWorker({ fetch: okFetch, createWorker: w.create, signal: abort.signal })
    await vi.waitFor(() => expect(w.made[0]?.messages.at(-1)?.action).toBe('initialize'))
    abort.abort()
    expect(await prepared).toBe(false)
    expect(w.made[0].terminated).toBe(true)
    const ok = fakeWorker((action) => (action === 'recognize' ? { text: 'x' } : {}))
    expect(await recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: ok.create })).toBe('x')
  })

  it('ends a worker left idle', async () => {
    vi.useFakeTimers()
    const w = fakeWorker((action) => (action === 'recognize' ? { text: 'x' } : {}))
    const job = recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })
    await vi.advanceTimersByTimeAsync(0)
    await job
    await vi.advanceTimersByTimeAsync(OCR_IDLE_MS - 1)
    expect(w.made[0].terminated).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(w.made[0].terminated).toBe(true)
  })

  it.each([
    ['a model answering 404', async () => ({ ok: false, status: 404, arrayBuffer: async () => new ArrayBuffer(0) }), 'Unable to load OCR model (404)'],
    ['an empty model', async () => ({ ok: true, status: 200, arrayBuffer: async () => new ArrayBuffer(0) }), 'OCR model is empty'],
    ['status 0 of the own scheme and an empty body', async () => ({ ok: false, status: 0, arrayBuffer: async () => new ArrayBuffer(0) }), 'OCR model is empty'],
  ])('fails on %s without starting a worker', async (_, fetchImpl, message) => {
    const w = fakeWorker(() => ({}))
    await expect(recognizeScreenshot(IMAGE, { fetch: fetchImpl, createWorker: w.create })).rejects.toThrow(message)
    expect(w.made).toHaveLength(0)
  })

  it.each([['not a data URL'], ['data:text/plain;base64,aGk='], ['data:image/png;base64,'], ['data:image/png;base64,%%%']])(
    'refuses %s',
    async (input) => {
      await expect(recognizeScreenshot(input, { fetch: okFetch, createWorker: fakeWorker(() => ({})).create })).rejects.toThrow(
        'Invalid screenshot image',
      )
    },
  )

  it('terminates the worker when a job is rejected, and the next job starts another', async () => {
    let fail = 'initialize'
    const w = fakeWorker((action) => (action === fail ? new Error(`${action} failed`) : action === 'recognize' ? { text: 'ok' } : {}))
    await expect(recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })).rejects.toThrow('initialize failed')
    expect(w.made[0].terminated).toBe(true)
    fail = 'recognize'
    await expect(recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })).rejects.toThrow('recognize failed')
    expect(w.made).toHaveLength(2)
    expect(w.made[1].terminated).toBe(true)
    fail = ''
    expect(await recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })).toBe('ok')
    expect(w.made).toHaveLength(3)
  })

  it('terminates the worker on a worker error', async () => {
    const w = fakeWorker((action) => (action === 'load' ? undefined : {}))
    const job = recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })
    await vi.waitFor(() => expect(w.made).toHaveLength(1))
    w.made[0].onerror({ message: 'importScripts failed', preventDefault() {} })
    await expect(job).rejects.toThrow('importScripts failed')
    expect(w.made[0].terminated).toBe(true)
  })

  it('cancels a running job and terminates the worker', async () => {
    const w = fakeWorker((action) => (action === 'recognize' ? undefined : {}))
    const abort = new AbortController()
    const job = recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create, signal: abort.signal })
    await vi.waitFor(() => expect(w.made[0]?.messages.at(-1)?.action).toBe('recognize'))
    abort.abort()
    await expect(job).rejects.toThrow('OCR cancelled')
    expect(w.made[0].terminated).toBe(true)
  })

  it('cancels a job on a kept worker and ends that worker', async () => {
    let hang = false
    const w = fakeWorker((action) => (action === 'recognize' ? (hang ? undefined : { text: 'x' }) : {}))
    await recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })
    hang = true
    const abort = new AbortController()
    const job = recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create, signal: abort.signal })
    await vi.waitFor(() => expect(w.made[0].messages.filter((m) => m.action === 'recognize')).toHaveLength(2))
    abort.abort()
    await expect(job).rejects.toThrow('OCR cancelled')
    expect(w.made[0].terminated).toBe(true)
  })

  it('gives up after 90 seconds', async () => {
    vi.useFakeTimers()
    const w = fakeWorker((action) => (action === 'recognize' ? undefined : {}))
    const job = recognizeScreenshot(IMAGE, { fetch: okFetch, createWorker: w.create })
    const settled = expect(job).rejects.toThrow('OCR timed out')
    // Microtasks only: the clock stands still until the worker has the last job.
    for (let i = 0; i < 200 && w.made[0]?.messages.at(-1)?.action !== 'recognize'; i++) await Promise.resolve()
    expect(w.made[0].messages.at(-1).action).toBe('recognize')
    await vi.advanceTimersByTimeAsync(89999)
    expect(w.made[0].terminated).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await settled
    expect(w.made[0].terminated).toBe(true)
  })
})

describe('OCR build files', () => {
  const worker = readFileSync(join(process.cwd(), 'node_modules/tesseract.js/dist/worker.min.js'), 'utf8')

  it('lists every LSTM engine build the worker may load', () => {
    expect(workerCoreBuilds(worker)).toEqual([
      'tesseract-core-lstm.wasm.js',
      'tesseract-core-relaxedsimd-lstm.wasm.js',
      'tesseract-core-simd-lstm.wasm.js',
    ])
    expect(() => requiredOcrFiles('importScripts(x)')).toThrow('names no LSTM engine build')
  })

  it('finds what is missing or empty', () => {
    const required = requiredOcrFiles(worker)
    const present = new Map(required.map((n) => [n, Buffer.from('x')]))
    expect(missingOcrFiles(required, present)).toEqual([])
    present.delete('tesseract-core-simd-lstm.wasm.js')
    present.set('eng.traineddata.gz', Buffer.alloc(0))
    expect(missingOcrFiles(required, present)).toEqual(['tesseract-core-simd-lstm.wasm.js', 'eng.traineddata.gz'])
  })
})
