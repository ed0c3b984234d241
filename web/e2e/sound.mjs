// A private sound server for voice tests: its default source is a pipe the test writes samples
// into, so that the program records them as if from a microphone.
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export function hasSoundServer() {
  return spawnSync('sh', ['-c', 'command -v pulseaudio']).status === 0
}

// Starts the server with its own runtime folder under the home and points the program's
// environment at it. Answers { feed(buffer), stop() }.
export async function startSoundServer(home) {
  const pulse = join(home.home, 'pulse')
  const mic = join(pulse, 'mic')
  mkdirSync(join(pulse, 'run'), { recursive: true })
  writeFileSync(
    join(pulse, 'default.pa'),
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${join(pulse, 'native')}\n` +
      `load-module module-pipe-source source_name=mic file=${mic} format=s16le rate=16000 channels=1\n` +
      'load-module module-null-sink\nset-default-source mic\n',
  )
  const server = spawn(
    'pulseaudio',
    ['-n', '-F', join(pulse, 'default.pa'), '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no'],
    { env: { PATH: process.env.PATH, HOME: pulse, XDG_RUNTIME_DIR: join(pulse, 'run') }, stdio: 'ignore' },
  )
  for (let i = 0; i < 100 && !(existsSync(join(pulse, 'native')) && existsSync(mic)); i++)
    await new Promise((resolve) => setTimeout(resolve, 50))
  home.env.PULSE_SERVER = `unix:${join(pulse, 'native')}`
  return {
    feed: (samples) => writeFileSync(mic, samples),
    stop: () => server.kill(),
  }
}

// A second of a 440 Hz tone, 16 kHz mono s16le.
export function tone() {
  const samples = Buffer.alloc(32000)
  for (let i = 0; i < 16000; i++) samples.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), 2 * i)
  return samples
}
