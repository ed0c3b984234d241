import { describe, expect, it } from 'vitest'
import { usedStyles } from '../scripts/library-styles.mjs'

describe('library styles a module uses', () => {
  it.each([
    ['named imports, renamed and grouped', `import { ElButton, ElMessageBox as Box, ref } from "element-plus"`, ['button', 'message-box']],
    ['globally installed tags and directives', `_resolveComponent("el-dropdown-item"); resolveDirective("el-loading")`, ['dropdown-item', 'loading']],
    ['both, once each', `import { ElButtonGroup } from 'element-plus'\nresolveComponent("el-button-group")`, ['button-group']],
    ['other packages and plain text', `import { ElIcon } from "./mine.js"; const s = "el-button"`, []],
  ])('%s', (_, code, want) => expect(usedStyles(code)).toEqual(want))
})
