// A service worker of earlier versions of the studio application. Wherever a
// browser still has it registered, it drops its push subscription and
// unregisters itself; it intercepts no request. No page registers it.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => {
  event.waitUntil(
    self.registration.pushManager
      .getSubscription()
      .then((subscription) => (subscription ? subscription.unsubscribe() : undefined))
      .catch(() => undefined)
      .then(() => self.registration.unregister()),
  );
});
