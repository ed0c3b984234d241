// The remote services' test server (testing/services, KYV_SERVICES_BIN): started once per script,
// it prints its addresses and answers a command with one JSON line (see its source).
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { withTimeout } from './app.mjs'

export async function startServices() {
  const bin = process.env.KYV_SERVICES_BIN
  if (!bin) {
    console.error('KYV_SERVICES_BIN must name the kyv-test-services executable')
    process.exit(2)
  }
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const waiting = []
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)))
  const next = () => new Promise((resolve) => waiting.push(resolve))
  const urls = await withTimeout(next(), 20000, 'the services test server')
  let queue = Promise.resolve()
  // One command at a time, each answered by the next line.
  const ask = (command) => {
    const answer = queue.then(() => {
      const line = next()
      child.stdin.write(`${command}\n`)
      return line
    })
    queue = answer.catch(() => {})
    return answer
  }
  return {
    ...urls,
    requests: () => ask('requests'),
    providerRequests: () => ask('provider'),
    proxyLog: () => ask('proxy'),
    // Any other command of the test server (see its source), answered as parsed JSON.
    command: (line) => ask(line),
    // Scripts the fakes (see the server's commands); rejects when the server refuses the command.
    script: async (command, arg) => {
      const answer = await ask(`${command} ${typeof arg === 'string' || typeof arg === 'number' ? arg : JSON.stringify(arg)}`)
      if (!answer?.ok) throw new Error(`services: ${command}: ${answer?.error}`)
    },
    close: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        child.on('close', resolve)
        child.stdin.end()
      }),
  }
}
