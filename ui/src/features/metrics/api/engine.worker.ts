// The metrics engine off the page's thread. A packed transcript is unpacked
// here, so the page's thread never holds the text.
import { answerEngineMessage } from './engineProtocol';

// One session at a time, in the order they came: sessions begun together
// would hold all their texts at once and could share no buffer.
let turn: Promise<void> = Promise.resolve();

self.onmessage = (e: MessageEvent<unknown>) => {
  turn = turn
    .then(async () => {
      const reply = await answerEngineMessage(e.data);
      if (reply) self.postMessage(reply);
    })
    .catch(() => {});
};
