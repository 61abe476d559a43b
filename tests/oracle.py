"""An independent model of the record layouts, written from the documented
formats, used as the expected side of the whole-binary tests."""
import hashlib
import struct

NOTARY_DEV_LABEL = b"TESSALINE_NOTARY_DEV_ROOT_KEY"
TSA_DEV_LABEL = b"TESSALINE_TSA_DEV_ROOT_KEY_V01"
SIGNER = b"Kestrilon Chief Digital Notary Officer"
AUTHORITY = b"Kestrilon Tessaline Legal TSA Node"
GENESIS = "0" * 64


def sha(data):
    return hashlib.sha256(data).digest()


def hexsha(data):
    return hashlib.sha256(data).hexdigest()


def notary_secret(label=NOTARY_DEV_LABEL):
    return sha(label + SIGNER)


def notary_public_hex(label=NOTARY_DEV_LABEL):
    return sha(b"PUB_NOTARY_KEY" + notary_secret(label)).hex()


def notary_key_id(label=NOTARY_DEV_LABEL):
    """The key id a record names for the notary's key: from its public identifier."""
    return hexsha(b"NOTARY_KEY_ID" + bytes.fromhex(notary_public_hex(label)))[:16]


def authority_key_id(label=TSA_DEV_LABEL):
    return hexsha(b"TSA_KEY_ID" + sha(label + AUTHORITY))[:16]


def seal(document, at, label=NOTARY_DEV_LABEL):
    """Returns (document_hash, signature_hex, seal_id)."""
    digest = hexsha(document)
    signature = sha(notary_secret(label) + digest.encode() + struct.pack("<Q", at) + SIGNER).hex()
    return digest, signature, ("NOTARY-" + digest[:8] + "-" + signature[:8]).upper()


def token_signature(payload, serial, at, label=TSA_DEV_LABEL):
    key = sha(label + AUTHORITY)
    return sha(key + struct.pack(">Q", serial) + struct.pack(">Q", at) + hexsha(payload).encode()).hex()


def audit_hash(sequence, event, account, amount, at, previous):
    return hexsha(struct.pack("<Q", sequence) + event + account + struct.pack("<Q", amount)
                  + struct.pack("<Q", at) + previous.encode())
