// The page's messages compiled when the page is built: every message of the modules in an "i18n/"
// folder under src/ becomes the syntax tree the translation runtime evaluates, so the page ships
// without the message compiler and compiles nothing at start. Message modules are plain data (no
// imports).
import { isAbsolute, relative, sep } from 'node:path'
import { baseCompile } from '@intlify/message-compiler'

// Matched on the path inside the web project, so that the folders the project lies in (a clone
// under a folder named "src") and the dependencies' own "i18n/" folders are never taken.
const MESSAGE_MODULE = /^src\/(?:.+\/)?i18n\/(?!index\.js$)[^/]+\.js$/

// Whether `file` is one of the page's message modules in the web project at `root`.
export function isMessageModule(file, root) {
  const inside = relative(root, file)
  const parts = inside.split(sep)
  return !isAbsolute(inside) && parts[0] !== '..' && !parts.includes('node_modules') && MESSAGE_MODULE.test(parts.join('/'))
}

// One message's tree; a message the runtime could not compile fails the build.
export function compileMessage(text, where = '') {
  const errors = []
  const { ast } = baseCompile(text, { jit: true, minify: true, location: false, onError: (e) => errors.push(e.message) })
  if (errors.length) throw new Error(`message ${where}: ${errors.join('; ')}`)
  return ast
}

// `tree` with every string leaf compiled; groups keep their keys.
export function compileMessages(tree, where = '') {
  if (typeof tree === 'string') return compileMessage(tree, where)
  if (tree === null || typeof tree !== 'object' || Array.isArray(tree)) throw new Error(`message ${where}: not a text or a group`)
  const out = {}
  for (const [key, value] of Object.entries(tree)) out[key] = compileMessages(value, where ? `${where}.${key}` : key)
  return out
}

// The module's exports, compiled, as module code.
export async function compiledModule(code, id = '') {
  if (/^\s*import\b/m.test(code)) throw new Error(`${id}: a message module imports nothing`)
  const exports = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`)
  let out = ''
  for (const [name, value] of Object.entries(exports)) {
    const json = JSON.stringify(JSON.stringify(compileMessages(value, name === 'default' ? '' : name)))
    out += name === 'default' ? `export default JSON.parse(${json})\n` : `export const ${name} = JSON.parse(${json})\n`
  }
  return out
}

export function precompiledMessages({ root }) {
  return {
    name: 'kyv-precompiled-messages',
    // Unit tests read the messages as written, through the full runtime.
    apply: 'build',
    config: () => ({ define: { __INTLIFY_DROP_MESSAGE_COMPILER__: 'true' } }),
    async transform(code, id) {
      if (!isMessageModule(id.split('?')[0], root)) return null
      try {
        return { code: await compiledModule(code, id), map: null }
      } catch (err) {
        this.error(err.message)
      }
    },
  }
}
