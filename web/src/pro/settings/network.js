// The network settings a save sends: null when nothing changed. Turning the proxy off keeps the
// saved address, so that turning it on again finds it.
export function networkChange(saved, form) {
  const enabled = form.proxyEnabled === true
  const url = String(form.proxyUrl || '').trim()
  if (enabled === saved.proxyEnabled && (!enabled || url === saved.proxyUrl)) return null
  return { proxyEnabled: enabled, proxyUrl: enabled ? url : saved.proxyUrl }
}
