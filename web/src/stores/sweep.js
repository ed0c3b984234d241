// Sign-in, sign-out and a change of user clear what the page holds for the account before. Each
// store (and each open view with account data of its own) registers its reset here; the owner of
// the account runs them all once per change of identity, after it has taken the new account.
const resets = new Set()
let owner = null
let following = null

// `follow` starts following the account's announcements and returns the function that ends it;
// it runs while any reset is registered.
export function setAccountOwner(follow) {
  owner = follow
  if (resets.size && !following) following = owner()
}

// Registers `reset`; returns the function that takes it back.
export function onAccountSwitch(reset) {
  resets.add(reset)
  if (owner && !following) following = owner()
  return () => {
    resets.delete(reset)
    if (resets.size || !following) return
    following()
    following = null
  }
}

export function sweepAccount() {
  for (const reset of [...resets]) {
    try {
      reset()
    } catch (err) {
      console.warn('account switch:', err?.message || err)
    }
  }
}
