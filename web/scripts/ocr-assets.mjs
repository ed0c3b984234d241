// Puts the text-recognition engine into the build under "ocr/": the worker script, the engine
// builds the worker may ask for, the trained data gzipped, and the licence notices. The build
// fails when a file the worker may request is missing, so the page never reaches elsewhere.
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { gzipSync } from 'node:zlib'

export const OCR_LANGUAGES = ['chi_sim', 'eng']
// Debian's tesseract-ocr-eng and tesseract-ocr-chi-sim (LSTM models).
const DEFAULT_TESSDATA = '/usr/share/tesseract-ocr/5/tessdata'
const DEBIAN_PACKAGES = { eng: 'tesseract-ocr-eng', chi_sim: 'tesseract-ocr-chi-sim' }

// The engine builds the worker script may import: every core name it spells out; the page loads
// the LSTM engine only, so only the "-lstm" builds.
export function workerCoreBuilds(workerText) {
  const names = new Set()
  for (const m of workerText.matchAll(/\/(tesseract-core[a-z-]*\.wasm\.js)/g)) names.add(m[1])
  return [...names].filter((n) => n.includes('-lstm')).sort()
}

// Every file of "ocr/" the worker may request, and those the page fetches itself.
export function requiredOcrFiles(workerText) {
  const cores = workerCoreBuilds(workerText)
  if (cores.length === 0) throw new Error('OCR: the worker script names no LSTM engine build; its loader changed')
  return ['worker.min.js', ...cores, ...OCR_LANGUAGES.map((l) => `${l}.traineddata.gz`)]
}

// The names of `required` missing from `present` (a Map of name to bytes) or empty there.
export function missingOcrFiles(required, present) {
  return required.filter((name) => !present.get(name)?.length)
}

function gzipCached(source, cacheDir) {
  const st = statSync(source)
  const key = createHash('sha256').update(`${source}:${st.size}:${st.mtimeMs}`).digest('hex').slice(0, 16)
  const cached = join(cacheDir, `${key}.gz`)
  if (existsSync(cached)) return readFileSync(cached)
  const gz = gzipSync(readFileSync(source), { level: 9 })
  mkdirSync(cacheDir, { recursive: true })
  writeFileSync(cached, gz)
  return gz
}

export function ocrAssets({ root, tessdata = process.env.KYV_TESSDATA_DIR || DEFAULT_TESSDATA } = {}) {
  const require = createRequire(join(root, 'package.json'))
  const jsDir = dirname(require.resolve('tesseract.js/package.json'))
  const coreDir = dirname(require.resolve('tesseract.js-core/package.json'))
  return {
    name: 'kyv-ocr-assets',
    apply: 'build',
    generateBundle() {
      const files = new Map()
      const workerText = readFileSync(join(jsDir, 'dist/worker.min.js'), 'utf8')
      files.set('worker.min.js', Buffer.from(workerText))
      const required = requiredOcrFiles(workerText)
      for (const name of workerCoreBuilds(workerText)) {
        const path = join(coreDir, name)
        if (existsSync(path)) files.set(name, readFileSync(path))
      }
      for (const lang of OCR_LANGUAGES) {
        const source = join(tessdata, `${lang}.traineddata`)
        if (!existsSync(source)) continue
        files.set(`${lang}.traineddata.gz`, gzipCached(source, join(root, 'node_modules/.cache/kyv-ocr')))
      }
      const missing = missingOcrFiles(required, files)
      if (missing.length > 0) {
        const hint = OCR_LANGUAGES.filter((l) => missing.includes(`${l}.traineddata.gz`)).map((l) => DEBIAN_PACKAGES[l])
        throw new Error(
          `OCR files missing from the build: ${missing.join(', ')}` +
            (hint.length ? ` (install ${hint.join(' ')}, or set KYV_TESSDATA_DIR)` : ''),
        )
      }
      files.set('LICENSE-tesseract.js.txt', readFileSync(join(jsDir, 'LICENSE.md')))
      files.set('LICENSE-worker.min.js.txt', readFileSync(join(jsDir, 'dist/worker.min.js.LICENSE.txt')))
      files.set('LICENSE-tesseract.js-core.txt', readFileSync(join(coreDir, 'LICENSE')))
      for (const lang of OCR_LANGUAGES) {
        const copyright = `/usr/share/doc/${DEBIAN_PACKAGES[lang]}/copyright`
        if (existsSync(copyright)) files.set(`LICENSE-${lang}.traineddata.txt`, readFileSync(copyright))
      }
      for (const [name, source] of files) this.emitFile({ type: 'asset', fileName: `ocr/${name}`, source })
    },
  }
}
