// End-to-end: the page's call layer reads the model catalogue, which kyv-todo reads from the
// paired core; a second read is answered without starting a core. The core is a copy named by
// KYV_CORE_TODO_BIN, removed after the first read: any later start would fail.
//   KYV_TODO_BIN=<kyv-todo> KYV_CORE_BIN=<kyv-core-todo> node e2e/catalog.mjs
import { chmodSync, copyFileSync, unlinkSync } from 'node:fs'
import { join } from 'node:path'
import { check, kyvBinary, makeHome, openPage, runScript } from './app.mjs'

const bin = kyvBinary()
const home = makeHome()
const core = join(home.home, 'kyv-core-todo')
copyFileSync(process.env.KYV_CORE_BIN, core)
chmodSync(core, 0o755)
home.env.KYV_CORE_TODO_BIN = core

await runScript(home, async (run) => {
  const page = await openPage(run, bin, home.env)

  const read = () => page.evaluate(() => window.__kyv.ProService.GetModelCatalog())
  const first = await read()
  check(
    JSON.stringify(Object.keys(first)) ===
      JSON.stringify(['providers', 'presets', 'allow_custom_provider', 'allow_custom_model']),
    `the catalogue's members (${Object.keys(first)})`,
  )
  check(Array.isArray(first.providers) && first.providers.length > 0, 'providers are listed')
  check(Array.isArray(first.presets) && first.presets.length > 0, 'presets are listed')
  check(first.allow_custom_provider === true && first.allow_custom_model === true, 'custom providers and models')
  const provider = first.providers[0]
  check(
    JSON.stringify(Object.keys(provider)) === JSON.stringify(['id', 'name', 'website', 'endpoints', 'default_models']),
    `a provider's members (${Object.keys(provider)})`,
  )
  check(!JSON.stringify(first).includes('api_key_env'), 'members the page does not read stay behind')

  unlinkSync(core)
  const second = await read()
  check(JSON.stringify(second) === JSON.stringify(first), 'the second read gives the same catalogue without a core')
  console.log(`catalogue: ${first.providers.length} providers, ${first.presets.length} presets`)
})
