// Text recognition of a screenshot, on the device: the engine's worker script, its builds and the
// trained data all come from the page's own "/ocr/" folder, and the worker is driven by its raw
// messages, one job at a time.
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

// Recognises the text of an image data URL; resolves to the trimmed text. `signal` cancels ("OCR
// cancelled"); after `timeoutMs` the job gives up ("OCR timed out"). The worker is terminated and
// the timer cleared on every way out.
export function recognizeScreenshot(dataUrl, options = {}) {
  const {
    signal,
    onProgress,
    base = OCR_BASE,
    timeoutMs = OCR_TIMEOUT_MS,
    fetch: fetchImpl = (...a) => fetch(...a),
    createWorker = (url) => new Worker(url),
  } = options
  return new Promise((resolve, reject) => {
    let finished = false
    let worker = null
    let current = null // the job waiting for its answer: { id, resolve, reject }
    const downloads = typeof AbortController === 'function' ? new AbortController() : null

    const finish = (err, text) => {
      if (finished) return
      finished = true
      clearTimeout(timer)
      signal?.removeEventListener('abort', onAbort)
      downloads?.abort()
      if (worker) {
        worker.terminate()
        worker = null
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
        worker.postMessage({ workerId: WORKER_ID, jobId: id, action, payload })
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

    const loadModel = async (code) => {
      const response = await fetchImpl(`${base}/${code}.traineddata.gz`, downloads ? { signal: downloads.signal } : undefined)
      // An answer of status 0 comes from the application's own scheme and is a success.
      if (!response.ok && response.status !== 0) throw new Error(`Unable to load OCR model (${response.status})`)
      const data = new Uint8Array(await response.arrayBuffer())
      if (data.length === 0) throw new Error('OCR model is empty')
      return { code, data }
    }

    const run = async () => {
      const image = decodeImageDataUrl(dataUrl)
      const langs = await Promise.all(OCR_LANGUAGES.map(loadModel))
      if (finished) return ''
      const coreUrl = typeof location === 'object' ? new URL(base, location.href).href : base
      worker = createWorker(`${base}/worker.min.js`)
      worker.onmessage = onMessage
      worker.onerror = onWorkerError
      await job('load', { options: { lstmOnly: true, corePath: coreUrl, logging: false } })
      await job('loadLanguage', { langs, options: { cacheMethod: 'none', gzip: true, lstmOnly: true } })
      await job('initialize', { langs: OCR_LANGUAGES.join('+'), oem: 1 })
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
