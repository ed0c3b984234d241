// Text recognition of a screenshot, on the device: the engine's worker script, its builds and the
// trained data all come from the page's own "/ocr/" folder, and the worker is driven by its raw
// messages, one job at a time. The worker is kept between recognitions while it is in use.
export const OCR_BASE = '/ocr'
export const OCR_TIMEOUT_MS = 90000
export const OCR_LANGUAGES = ['chi_sim', 'eng']
const WORKER_ID = 'kyv'

let jobCounter = 0

// The bytes of a "data:image/...;base64," URL; anything else is refused.
export function decodeImageDataUrl(dataUrl) {
  const invalid = () => new Error('Invalid screenshot image')
  if (typeof dataUrl !== 'string') throw invalid()
  const head = /^data:image\/[a-z0-9.+-]+;base64,/i.exec(dataUrl.slice(0, 128))
  if (!head) throw invalid()
  let binary
  try {
    binary = atob(dataUrl.slice(head[0].length))
  } catch {
    throw invalid()
  }
  if (binary.length === 0) throw invalid()
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

// The bytes of a gzipped model, inflated; the gzipped bytes themselves where the page cannot
// inflate them (too short for a gzip stream, no native inflater, corrupt), for the worker inflates
// what it is given gzipped and reports what it cannot read.
const GZIP_MIN_BYTES = 18 // header and trailer
async function inflateModel(gz) {
  if (gz.length < GZIP_MIN_BYTES || typeof DecompressionStream !== 'function' || typeof Response !== 'function') return gz
  try {
    const stream = new Response(gz).body.pipeThrough(new DecompressionStream('gzip'))
    const raw = new Uint8Array(await new Response(stream).arrayBuffer())
    return raw.length > 0 ? raw : gz
  } catch {
    return gz
  }
}

// A worker that has loaded the engine and both languages stays for the next job until it has been
// idle this long (or releaseOcrWorker), so only the first recognition pays for starting it.
export const OCR_IDLE_MS = 120000

// The default maker of workers: one function, so the kept worker is known as made by it.
const newWorker = (url) => new Worker(url)

// The worker kept between jobs: { worker, maker, base, idle }; null when none.
let kept = null
// Jobs run one after another: each waits for the one before it to settle.
let queue = Promise.resolve()

// Ends the kept worker, if any.
export function releaseOcrWorker() {
  if (!kept) return
  clearTimeout(kept.idle)
  kept.worker.terminate()
  kept = null
}

// Recognises the text of an image data URL; resolves to the trimmed text. `signal` cancels ("OCR
// cancelled"); after `timeoutMs` the job gives up ("OCR timed out"). A job that fails, is cancelled
// or times out ends its worker, since the engine cannot be stopped halfway; one that succeeds leaves
// it ready for the next. The timer is cleared on every way out.
export function recognizeScreenshot(dataUrl, options = {}) {
  const job = queue.then(() => runJob(dataUrl, options))
  queue = job.catch(() => {})
  return job
}

// Starts the worker and loads the models ahead of the first recognition, and keeps the worker as a
// finished job does (idle two minutes, releaseOcrWorker). Takes the same options; a failure is left
// for the recognition that follows, which starts a worker again.
export function prepareOcrWorker(options = {}) {
  const job = queue.then(() => runJob(null, options))
  queue = job.catch(() => {})
  return job.then(
    () => true,
    () => false,
  )
}

function runJob(dataUrl, options) {
  const {
    signal,
    onProgress,
    base = OCR_BASE,
    timeoutMs = OCR_TIMEOUT_MS,
    fetch: fetchImpl = (...a) => fetch(...a),
    createWorker = newWorker,
  } = options
  return new Promise((resolve, reject) => {
    let finished = false
    let engine = null // the worker this job drives: { worker, maker, base, idle }
    let current = null // the job waiting for its answer: { id, resolve, reject }
    const downloads = typeof AbortController === 'function' ? new AbortController() : null

    const finish = (err, text) => {
      if (finished) return
      finished = true
      clearTimeout(timer)
      signal?.removeEventListener('abort', onAbort)
      downloads?.abort()
      if (engine) {
        if (err) {
          engine.worker.terminate()
          if (kept === engine) kept = null
        } else {
          kept = engine
          engine.idle = setTimeout(releaseOcrWorker, OCR_IDLE_MS)
        }
        engine.worker.onmessage = null
        engine.worker.onerror = null
        engine = null
      }
      if (err) reject(err)
      else resolve(text)
    }
    const onAbort = () => finish(new Error('OCR cancelled'))
    const timer = setTimeout(() => finish(new Error('OCR timed out')), timeoutMs)
    if (signal?.aborted) return onAbort()
    signal?.addEventListener('abort', onAbort)

    const job = (action, payload) =>
      new Promise((res, rej) => {
        const id = `kyv-${++jobCounter}`
        current = { id, resolve: res, reject: rej }
        engine.worker.postMessage({ workerId: WORKER_ID, jobId: id, action, payload })
      })

    const onMessage = ({ data }) => {
      if (!current || !data || data.jobId !== current.id) return
      const job = current
      if (data.status === 'progress') {
        const p = data.data
        if (p && p.status === 'recognizing text' && typeof p.progress === 'number') onProgress?.(p.progress)
        return
      }
      current = null
      if (data.status === 'resolve') job.resolve(data.data)
      else if (data.status === 'reject') job.reject(new Error(String(data.data)))
      else current = job
    }
    const onWorkerError = (event) => {
      event?.preventDefault?.()
      finish(new Error(event?.message || 'OCR worker failed'))
    }
    const attach = (e) => {
      engine = e
      e.worker.onmessage = onMessage
      e.worker.onerror = onWorkerError
    }

    const loadModel = async (code) => {
      const response = await fetchImpl(`${base}/${code}.traineddata.gz`, downloads ? { signal: downloads.signal } : undefined)
      // An answer of status 0 comes from the application's own scheme and is a success.
      if (!response.ok && response.status !== 0) throw new Error(`Unable to load OCR model (${response.status})`)
      const data = new Uint8Array(await response.arrayBuffer())
      if (data.length === 0) throw new Error('OCR model is empty')
      return { code, data }
    }

    const start = async () => {
      const models = await Promise.all(OCR_LANGUAGES.map(loadModel))
      if (finished) return false
      const coreUrl = typeof location === 'object' ? new URL(base, location.href).href : base
      attach({ worker: createWorker(`${base}/worker.min.js`), maker: createWorker, base, idle: null })
      // The models are inflated here, natively and while the worker loads the engine, rather than
      // by the worker's script after it.
      const [langs] = await Promise.all([
        Promise.all(models.map(({ code, data }) => inflateModel(data).then((raw) => ({ code, data: raw })))),
        job('load', { options: { lstmOnly: true, corePath: coreUrl, logging: false } }),
      ])
      await job('loadLanguage', { langs, options: { cacheMethod: 'none', gzip: true, lstmOnly: true } })
      await job('initialize', { langs: OCR_LANGUAGES.join('+'), oem: 1 })
      return true
    }

    const run = async () => {
      const image = dataUrl === null ? null : decodeImageDataUrl(dataUrl)
      if (kept && kept.maker === createWorker && kept.base === base) {
        clearTimeout(kept.idle)
        const reuse = kept
        kept = null
        attach(reuse)
      } else {
        releaseOcrWorker()
        if (!(await start())) return ''
      }
      if (!image) return ''
      const result = await job('recognize', {
        image,
        options: {},
        output: { text: true, blocks: false, hocr: false, tsv: false },
      })
      return typeof result?.text === 'string' ? result.text.trim() : ''
    }
    run().then(
      (text) => finish(null, text),
      (err) => finish(err instanceof Error ? err : new Error(String(err))),
    )
  })
}
