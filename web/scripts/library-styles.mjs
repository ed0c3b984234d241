// The component library's stylesheets for the components the page uses, each with the module that
// uses it, instead of the library's whole stylesheet at start. A module that imports `ElFoo` from
// the library, or whose compiled template resolves `<el-foo>` (a globally installed component), gets
// the style module of "foo", which brings the styles it builds on.
import { existsSync } from 'node:fs'
import { join } from 'node:path'

const NAMED = /import\s*\{([^}]*)\}\s*from\s*["']element-plus["']/g
const TAGS = /resolve(?:Component|Directive)\(\s*["']el-([a-z-]+)["']/g

// ElButtonGroup -> button-group.
export const kebab = (name) => name.replace(/^El/, '').replace(/[A-Z]/g, (c, i) => (i ? '-' : '') + c.toLowerCase())

// The library's style folders a module's code names, in the order it names them.
export function usedStyles(code) {
  const names = []
  for (const m of code.matchAll(NAMED))
    for (const part of m[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/)[0]
      if (/^El[A-Z]/.test(name)) names.push(kebab(name))
    }
  for (const m of code.matchAll(TAGS)) names.push(m[1])
  return [...new Set(names)]
}

export function libraryStyles({ root }) {
  const components = join(root, 'node_modules/element-plus/es/components')
  const known = new Map()
  const hasStyle = (name) => {
    if (!known.has(name)) known.set(name, existsSync(join(components, name, 'style/css.mjs')))
    return known.get(name)
  }
  return {
    name: 'kyv-library-styles',
    enforce: 'post',
    // Unit tests load the library's modules in Node, which cannot import stylesheets.
    apply: () => !process.env.VITEST,
    transform(code, id) {
      const [file, query = ''] = id.split('?')
      if (!file.startsWith(join(root, 'src') + '/') || !/\.(vue|js)$/.test(file) || query.includes('type=style')) return null
      const styles = usedStyles(code).filter(hasStyle)
      if (!styles.length) return null
      const imports = styles.map((s) => `import "element-plus/es/components/${s}/style/css.mjs";\n`).join('')
      return { code: imports + code, map: null }
    },
  }
}
