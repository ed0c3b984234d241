// The test notification server (testing/notify) for scripts run under dbus-run-session: started
// before kyv-todo, which looks for a notification service once; every Notify call it answers is
// recorded in a file the script reads.
import { spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { withTimeout } from './app.mjs'

// Exits with status 2 unless the script runs in a private D-Bus session with the server named.
export function requireNotifySession() {
  const bin = process.env.KYV_NOTIFY_SERVER
  if (!bin || !process.env.DBUS_SESSION_BUS_ADDRESS) {
    console.error('run under dbus-run-session with KYV_NOTIFY_SERVER naming the test notification server')
    process.exit(2)
  }
  return bin
}

// Starts the server with its record in `folder` once it owns the bus name; `calls()` reads the
// Notify calls so far, `stop()` ends it.
export async function startNotifyServer(bin, folder, extraArgs = []) {
  const record = join(folder, 'notifications.jsonl')
  const server = spawn(bin, ['--record', record, ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] })
  await withTimeout(
    new Promise((resolve, reject) => {
      let out = ''
      server.stdout.on('data', (d) => {
        out += d
        if (out.includes('ready\n')) resolve()
      })
      server.on('close', (code) => reject(new Error(`notification server ended with status ${code}`)))
    }),
    30000,
    'notification server',
  )
  return {
    calls: () =>
      existsSync(record)
        ? readFileSync(record, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((l) => JSON.parse(l))
        : [],
    stop: () => server.kill('SIGTERM'),
  }
}
