// The metrics engine off the page's thread. A packed transcript is unpacked
// here, so the page's thread never holds the text.
import { answerEngineMessage } from './engineProtocol';

self.onmessage = async (e: MessageEvent<unknown>) => {
  const reply = await answerEngineMessage(e.data);
  if (reply) self.postMessage(reply);
};
